// A ReAct agent on a Gemini model id, against the scripted server's generateContent form in strict
// mode, which refuses what the service refuses: a thread whose turns are cut short after the
// model asked for a tool goes on, whether the model names its calls or not, and parallel calls of
// one function are answered under their own calls.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "scripted_model_server/scripted_model_server.hpp"
#include "agent_turns.hpp"
#include "scripted_server_run.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace {

namespace lc = langchain_core;
namespace ti = tavren_inference;
using tavren_agents::agent::BaseLangGraphAgent;
using tavren_agents::agent::LangGraphReactAgent;
using tavren_agents::agent::LangGraphReactAgentOptions;
using agents_integration::answer_of;
using agents_integration::on_thread;
using agents_integration::with_scripted_server;
using scripted_model_server::ScriptedModelServer;

// A model that requires its thought signatures back, so that the strict server checks them too.
constexpr const char* kGeminiModel = "google/gemini-3-flash";

std::shared_ptr<LangGraphReactAgent> gemini_agent(const ScriptedModelServer& server, std::vector<lc::ToolPtr> tools,
                                                  std::shared_ptr<langgraph::InMemorySaver> saver) {
  ti::LMInvokerConfig config;
  config.retry_config = tavren_core::RetryConfig{};
  config.retry_config->max_retries = 0;
  config.extra["base_url"] = server.google_base_url();
  LangGraphReactAgentOptions options;
  options.name = "weather_agent";
  options.instruction = "Answer weather questions with the tool.";
  options.model = ti::build_lm_invoker(kGeminiModel, "test-key", config);
  options.tools = std::move(tools);
  options.checkpointer = std::move(saver);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

enum class Cut { time_out, last_step, stream_closed };

// The number of model calls of a run that calls tools until its last step (the graph's default
// limit of 25 steps: model and tools take turns, and the model has the last one).
constexpr int kCallsToLastStep = 13;

// Turn 1 asks for Paris and is answered; turn 2 asks for London and is cut after the model's
// call; turns 3 and 4 must be answered, with the server refusing any history that pairs calls and
// results wrongly (the call of turn 2 left without a result, or answered by turn 1's result).
TEST(ReactAgentGeminiToolCalls, AThreadGoesOnAfterATurnCutAtItsToolCall) {
  struct Row {
    const char* name;
    bool model_ids;  // the model names its calls; otherwise it names none, as Gemini mostly does
    Cut cut;
  };
  const Row rows[] = {{"model ids, time-out", true, Cut::time_out},        {"no ids, time-out", false, Cut::time_out},
                      {"model ids, last step", true, Cut::last_step},      {"no ids, last step", false, Cut::last_step},
                      {"model ids, stream closed", true, Cut::stream_closed}, {"no ids, stream closed", false, Cut::stream_closed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int call_number = 0;
    auto call = [&](const char* city) {
      std::string call = std::string(R"({"tool_calls": [{"name": "get_weather", "args": {"city": ")") + city + "\"}";
      if (row.model_ids) call += ", \"id\": \"fc-" + std::to_string(++call_number) + "\"";
      return call + "}]}";
    };
    std::string script = R"({"strict": true, "responses": [)" + call("Paris") + R"(, {"text": "Sunny in Paris."})";
    const int london_calls = row.cut == Cut::last_step ? kCallsToLastStep : 1;
    for (int i = 0; i < london_calls; ++i) script += ", " + call("London");
    script += R"(, {"text": "Third answer."}, {"text": "Fourth answer."}]})";

    auto never = std::make_shared<host::AsyncEvent>();
    const bool london_blocks = row.cut != Cut::last_step;
    auto weather = lc::tool("get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
                            [never, london_blocks](host::JsonObject args) -> host::Task<host::Json> {
                              const std::string city(args.at("city").as_string());
                              if (city == "London" && london_blocks) co_await never->wait();
                              co_return host::Json("Sunny in " + city);
                            });
    with_scripted_server(script, [&](ScriptedModelServer& server) -> host::Task<void> {
      auto saver = std::make_shared<langgraph::InMemorySaver>();
      auto agent = gemini_agent(server, {weather}, saver);
      const std::string thread = std::string("thread ") + row.name;
      EXPECT_EQ(co_await answer_of(agent, "Weather in Paris?", thread), "Sunny in Paris.");
      switch (row.cut) {
        case Cut::time_out: {
          bool timed_out = false;
          try {
            (void)co_await host::wait_for(agent->arun("And in London?", on_thread(thread)), 1.0);
          } catch (const host::TimeoutError&) {
            timed_out = true;
          }
          EXPECT_TRUE(timed_out);
          break;
        }
        case Cut::last_step:
          EXPECT_EQ(co_await answer_of(agent, "And in London?", thread),
                    "Error: Could not extract output from agent's final state.");
          break;
        case Cut::stream_closed: {
          auto stream = agent->arun_a2a_stream("And in London?", on_thread(thread));
          while (auto record = co_await stream.next())
            if (record->at("event_type") == "tool_call") break;
          co_await stream.close();
          break;
        }
      }
      EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(2 + london_calls));
      EXPECT_EQ(co_await answer_of(agent, "And in Rome?", thread), "Third answer.");
      EXPECT_EQ(co_await answer_of(agent, "And in Oslo?", thread), "Fourth answer.");
      const std::optional<langgraph::Checkpoint> last = saver->get(thread);
      if (!last) {
        ADD_FAILURE() << "no checkpoint";
        co_return;
      }
      // The thread holds turn 2's call (the cut came after it), and every call has an id of its
      // own: its result, and a tool output stored under it, belong to it alone.
      std::vector<std::string> ids;
      for (const auto& message : last->values.at("messages").as_array())
        if (const auto* calls = message.as_object().if_contains("tool_calls"); calls && message.at("type") == "ai")
          for (const auto& c : calls->as_array()) ids.emplace_back(c.at("id").as_string());
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(1 + london_calls));
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    });
    never->set();
  }
}

// Two calls of one function in one answer, each answered by its own tool task (London's ends
// its work first, and the tools node keeps results in the order their tasks finish): the model
// is sent each response under its own call, and under the id the model gave it.
TEST(ReactAgentGeminiToolCalls, ParallelCallsOfOneFunctionGoBackUnderTheirOwnCalls) {
  for (const bool model_ids : {true, false}) {
    SCOPED_TRACE(model_ids ? "model ids" : "no ids");
    const std::string ids_of_calls = model_ids ? R"(, "id": "fc-p")" : "";
    const std::string script = R"({"strict": true, "responses": [{"tool_calls": [
        {"name": "get_weather", "args": {"city": "Paris"})" + ids_of_calls + R"(},
        {"name": "get_weather", "args": {"city": "London"})" + (model_ids ? R"(, "id": "fc-l")" : "") + R"(}]},
        {"text": "Sunny in both."}]})";
    auto london_done = std::make_shared<host::AsyncEvent>();
    auto weather = lc::tool("get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
                            [london_done](host::JsonObject args) -> host::Task<host::Json> {
                              const std::string city(args.at("city").as_string());
                              if (city == "Paris") co_await london_done->wait();
                              if (city == "London") london_done->set();
                              co_return host::Json("Sunny in " + city);
                            });
    with_scripted_server(script, [&](ScriptedModelServer& server) -> host::Task<void> {
      auto agent = gemini_agent(server, {weather}, std::make_shared<langgraph::InMemorySaver>());
      const host::Json result = co_await agent->arun("Weather in Paris and London?", on_thread("parallel"));
      EXPECT_EQ(result.at("output"), "Sunny in both.");
      const auto requests = server.requests();
      if (requests.size() != 2) {
        ADD_FAILURE() << requests.size();
        co_return;
      }
      const host::JsonArray& contents = requests[1].at("contents").as_array();
      const host::JsonArray& calls = contents.at(contents.size() - 2).at("parts").as_array();
      const host::JsonArray& responses = contents.back().at("parts").as_array();
      EXPECT_EQ(responses.size(), 2u);
      for (std::size_t i = 0; i < 2 && i < responses.size(); ++i) {
        const host::Json& call = calls.at(i).at("functionCall");
        const host::Json& response = responses[i].at("functionResponse");
        EXPECT_EQ(response.at("response").at("result"),
                  host::Json("Sunny in " + std::string(call.at("args").at("city").as_string())));
        EXPECT_EQ(call.as_object().contains("id"), model_ids);
        if (model_ids) {
          EXPECT_EQ(response.at("id"), call.at("id"));
        }
      }
    });
  }
}

}  // namespace
