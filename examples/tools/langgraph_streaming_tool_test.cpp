// The streaming sub-agent tool over an inner agent on a scripted model: the time-format prefix
// from its configuration, the relay of the inner stream, and its ordinary answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tools/langgraph_streaming_tool.hpp"
#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/tools/config_schema.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;
using tavren_inference::ScriptedLMInvoker;
using tavren_inference::ScriptedResponse;

// An inner agent on a model that replays two responses: first a call of weather_tool for Tokyo,
// then the closing text. One full run uses up both.
struct Fixture {
  std::shared_ptr<ScriptedLMInvoker> model = std::make_shared<ScriptedLMInvoker>(std::vector<ScriptedResponse>{
      ScriptedResponse::calls({{"call_1", "weather_tool", {{"city", "Tokyo"}}}}),
      ScriptedResponse::answer("Tokyo: 25°C, Clear skies")});
  // Members are initialised in declaration order and this one reads `model`, so it must stay below
  // it.
  std::shared_ptr<LangGraphStreamingTool> tool = std::make_shared<LangGraphStreamingTool>(model);

  // Kept apart from construction so that a test can run the tool without its configuration
  // operations.
  void inject() { tavren_agents::tools::inject_config_methods_into_tool(*tool, streaming_tool_config_schema()); }

  // The user text of the model's first call.
  std::string first_query() const {
    const auto calls = model->calls();
    if (calls.empty()) return "<no call>";
    std::string text;
    for (const auto& message : calls.front().messages) {
      // Messages of other roles, and below them parts that are not strings, are left out of the
      // text.
      if (message.role != "user") continue;
      for (const auto& content : message.contents)
        if (const auto* part = std::get_if<std::string>(&content)) text += *part;
    }
    return text;
  }
};

// Blocks until the stream ends and collects its items; an exception from the stream comes out of
// here.
std::vector<JsonObject> drain(LangGraphStreamingTool& tool, JsonObject kwargs) {
  // Parameters are kept in the coroutine's frame, captures only in the lambda object, so nothing
  // here depends on the lambda's lifetime.
  return host::run_blocking([](LangGraphStreamingTool& t, JsonObject args) -> host::Task<std::vector<JsonObject>> {
    std::vector<JsonObject> items;
    auto stream = t.arun_streaming(std::move(args));
    while (auto item = co_await stream.next()) items.push_back(item->as_object());
    co_return items;
  }(tool, std::move(kwargs)));
}

TEST(LangGraphStreamingTool, RelaysTheInnerStreamUnderTheDefaultFormat) {
  Fixture f;
  f.inject();
  const auto items = drain(*f.tool, JsonObject{{"query", "Weather in Tokyo?"}});
  EXPECT_EQ(f.first_query(), "[Time format: %m/%d/%y %H:%M:%S] Weather in Tokyo?");
  // The tool call, its result and the final response make three; the bound leaves room for further
  // events.
  ASSERT_GE(items.size(), 3u);
  std::vector<std::string> kinds;
  for (const JsonObject& item : items)
    kinds.push_back(item.contains("event_type") ? host::py_str(item.at("event_type")) : "?");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_result"), kinds.end());
  EXPECT_EQ(kinds.back(), "final_response");
  EXPECT_EQ(items.back().at("content"), "Tokyo: 25°C, Clear skies");
  EXPECT_EQ(items.back().at("is_final"), true);
}

TEST(LangGraphStreamingTool, RequestConfigurationWinsOverTheAgentDefault) {
  struct Case {
    JsonObject kwargs;
    bool agent_default;
    std::string query;
  };
  // The override is nested under "metadata", "tool_configs" and the tool's name, which has to
  // match the name the constructor gives it.
  const JsonObject per_request{
      {"metadata", JsonObject{{"tool_configs", JsonObject{{"langgraph_streaming_tool", JsonObject{{"time_format", "%Y"}}}}}}}};
  // The request's %Y beats the agent's %d-%m-%Y, which beats the schema's default. "task" stands
  // in only when "query" is absent: an empty query is still present, so the text is just the
  // prefix with its trailing space.
  const std::vector<Case> cases = {
      {{{"query", "now?"}}, true, "[Time format: %d-%m-%Y %H:%M:%S] now?"},
      {{{"query", "now?"}, {"config", per_request}}, true, "[Time format: %Y] now?"},
      {{{"task", "from task"}}, false, "[Time format: %m/%d/%y %H:%M:%S] from task"},
      {{{"query", ""}}, false, "[Time format: %m/%d/%y %H:%M:%S] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case needs a fresh fixture: first_query reads the first recorded call, which would
    // otherwise stay that of the first case.
    Fixture f;
    f.inject();
    if (c.agent_default)
      tavren_agents::tools::tool_config_support(*f.tool)->set_tool_config(
          Json(JsonObject{{"time_format", "%d-%m-%Y %H:%M:%S"}}));
    drain(*f.tool, c.kwargs);
    EXPECT_EQ(f.first_query(), c.query);
  }
}

// Without inject() there is no configuration support, so the stream throws before its guarded
// part. The exception thus reaches the caller instead of becoming an error record, and the zero
// count shows that the inner model was not asked.
TEST(LangGraphStreamingTool, FailsBeforeAnyItemWithoutConfigurationOperations) {
  Fixture f;
  EXPECT_THROW(drain(*f.tool, JsonObject{{"query", "q"}}), host::AttributeError);
  EXPECT_EQ(f.model->call_count(), 0u);
}

TEST(LangGraphStreamingTool, ConfigSchemaCarriesItsTexts) {
  const tavren_agents::tools::ConfigSchema& schema = *streaming_tool_config_schema();
  EXPECT_EQ(schema.name(), "StreamingToolConfig");
  EXPECT_EQ(schema.description(), "Tool configuration schema for the LangGraph streaming tool.");
  std::vector<std::string> fields;
  // Each field is flattened to "name kind default: description", so one comparison covers all four
  // parts.
  for (const auto& field : schema.fields())
    fields.push_back(field.name + " " + field.kind + " " + host::py_str(field.default_value.value_or(Json())) + ": " +
                     field.description);
  EXPECT_EQ(fields, (std::vector<std::string>{"time_format string %m/%d/%y %H:%M:%S: DateTime format for time-related "
                                              "queries (e.g., '%Y-%m-%d %H:%M:%S', '%A, %B %d, %Y')"}));
}

// The inner stream fails as it opens (its agent's MCP server cannot be reached): the relay ends
// with the tool's own error record, of exactly three entries, and the stream ends normally.
TEST(LangGraphStreamingTool, AFailingInnerStreamEndsWithTheErrorRecord) {
  Fixture f;
  f.inject();
  // Nothing is expected to listen on this local port, so opening the session fails before the
  // model is called.
  f.tool->agent()->add_mcp_server(JsonObject{
      {"gone", JsonObject{{"url", "http://127.0.0.1:1/mcp"}, {"transport", "streamable-http"}, {"max_retries", 1}}}});
  const auto items = drain(*f.tool, JsonObject{{"query", "Weather in Tokyo?"}});
  host::run_blocking(f.tool->agent()->cleanup());
  ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
  std::vector<std::string> keys;
  // The keys are gathered in iteration order, so the comparison checks their order as well as
  // their number.
  for (const auto& [key, value] : items[0]) keys.push_back(std::string(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "content", "is_final"}));
  EXPECT_EQ(items[0].at("event_type"), "error");
  // Only the start is compared; what follows the last colon is the detail of the connection
  // failure.
  EXPECT_TRUE(host::py_str(items[0].at("content"))
                  .starts_with("Error in agent wrapper streaming: Agent 'internal_time_weather_agent': MCP tool "
                               "initialization failed: Failed to initialize MCP session for gone: "))
      << host::py_str(items[0].at("content"));
  EXPECT_EQ(items[0].at("is_final"), true);
  EXPECT_EQ(f.model->call_count(), 0u);
}

// ainvoke goes through _arun, which reads no configuration: the fixture needs no inject(), and the
// model sees the query without a prefix. The answer is the second scripted response, reached after
// the weather tool has run.
TEST(LangGraphStreamingTool, OrdinaryInvocationAnswersTheInnerOutput) {
  Fixture f;
  EXPECT_EQ(f.tool->name, "langgraph_streaming_tool");
  const Json answer = host::run_blocking(f.tool->ainvoke(JsonObject{{"query", "Weather in Tokyo?"}})).value();
  EXPECT_EQ(answer, Json("Tokyo: 25°C, Clear skies"));
  EXPECT_EQ(f.first_query(), "Weather in Tokyo?");
  EXPECT_EQ(f.tool->agent()->name, "internal_time_weather_agent");
}

// inject() is not called here, yet the inner query carries the default prefix: the outer agent
// gives the tool its configuration operations. The prefix also shows that the outer agent took the
// streaming path, since ordinary invocation adds none.
TEST(LangGraphStreamingTool, AnOuterAgentsStreamShowsTheInnerToolSteps) {
  Fixture f;
  auto outer_model = std::make_shared<ScriptedLMInvoker>(std::vector<ScriptedResponse>{
      ScriptedResponse::calls({{"outer_1", "langgraph_streaming_tool", {{"query", "Weather in Tokyo?"}}}}),
      ScriptedResponse::answer("Done")});
  agent::LangGraphReactAgentOptions options;
  options.name = "outer";
  options.instruction = "Delegate.";
  options.model = outer_model;
  options.tools = {f.tool};
  auto outer = agent::BaseLangGraphAgent::create<agent::LangGraphReactAgent>(std::move(options));
  const auto events = host::run_blocking([](agent::LangGraphReactAgent& a) -> host::Task<std::vector<JsonObject>> {
    std::vector<JsonObject> out;
    auto stream = a.arun_a2a_stream("Weather?", JsonObject());
    while (auto event = co_await stream.next()) out.push_back(std::move(*event));
    co_return out;
  }(*outer));
  bool inner_call = false, inner_result = false;
  for (const JsonObject& event : events) {
    const std::string text = host::to_json_text(event);
    const std::string kind = event.contains("event_type") ? host::py_str(event.at("event_type")) : "";
    // The outer call names langgraph_streaming_tool, which does not contain "weather_tool", so a
    // match comes from the inner agent.
    if (kind == "tool_call" && text.find("weather_tool") != std::string::npos) inner_call = true;
    if (kind == "tool_result" && text.find("25°C, Clear skies") != std::string::npos) inner_result = true;
  }
  EXPECT_TRUE(inner_call);
  EXPECT_TRUE(inner_result);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("content"), "Done");
  // The outer model read the inner agent's answer as the tool's result.
  const auto calls = outer_model->calls();
  // The first call delegates to the tool; the second follows the tool's result and gives "Done".
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(f.first_query(), "[Time format: %m/%d/%y %H:%M:%S] Weather in Tokyo?");
}

}  // namespace
}  // namespace tavren_agents::examples::tools
