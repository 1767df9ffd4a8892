#include "tavren_agents/agent/langgraph_react_agent_output.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/warnings.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace {

using namespace tavren_agents::agent;
using host::Json;
using host::JsonArray;
using host::JsonObject;
using langchain_core::ToolOutput;

const JsonObject kCall{{"name", "weather"}, {"args", JsonObject{{"city", "Oslo"}}}, {"id", "c1"}};

ToolOutput command_output(const char* update_json) {
  langgraph::Command command;
  command.update = host::parse_json_object(update_json);
  return ToolOutput::of_object(command, Json(command.to_json()));
}

const JsonObject& message_at(const ProcessedToolOutput& out, std::size_t i) { return out.messages.at(i).as_object(); }

Json previous_ids(const JsonObject& message) {
  const auto* ids = message.at("response_metadata").as_object().if_contains("previous_step_ids");
  return ids ? *ids : Json();
}

TEST(ToolOutputNormalisationTest, TextOutputBecomesOneToolMessage) {
  for (const char* text : {"sunny", ""}) {
    const auto out = LangGraphReactAgent::_process_tool_output_result(ToolOutput(text), kCall, 1.5, {});
    ASSERT_EQ(out.messages.size(), 1u);
    const JsonObject& message = message_at(out, 0);
    EXPECT_EQ(message.at("type"), "tool");
    EXPECT_EQ(message.at("content"), text);
    EXPECT_EQ(message.at("tool_call_id"), "c1");
    EXPECT_EQ(message.at("tool_calls"), host::parse_json(std::string(R"({"name":"weather","args":{"city":"Oslo"},"output":")") +
                                                         text + R"(","time":1.5})"));
    EXPECT_TRUE(message.at("response_metadata").as_object().empty());
    EXPECT_TRUE(out.artifacts.empty());
    EXPECT_TRUE(out.metadata_delta.empty());
  }
}

TEST(ToolOutputNormalisationTest, CommandUpdates) {
  struct Case {
    const char* name;
    const char* update;
    std::vector<std::string> contents;  // content of each message, in order
    std::size_t artifacts;
    const char* delta;
    const char* first_previous_ids;  // "" when the first message holds none
  };
  const std::vector<Case> cases = {
      {"empty update", "{}", {""}, 0, "{}", ""},
      {"numeric result", R"({"result": 7})", {"7"}, 0, "{}", ""},
      {"empty messages list wins over result", R"({"result": "r", "messages": []})", {}, 0, "{}", ""},
      {"messages not a list", R"({"result": "r", "messages": "m"})", {"r"}, 0, "{}", ""},
      {"artifacts list", R"({"result": "r", "artifacts": [{"name": "a"}, {"name": "b"}]})", {"r"}, 2, "{}", ""},
      {"artifacts not a list", R"({"result": "r", "artifacts": {"name": "a"}})", {"r"}, 0, "{}", ""},
      {"previous ids deduplicated on the message only",
       R"({"result": "r", "metadata": {"k": 1, "previous_step_ids": ["s1", "s1", "s2"]}})",
       {"r"}, 0, R"({"k": 1, "previous_step_ids": ["s1", "s1", "s2"]})", R"(["s1", "s2"])"},
      {"empty previous ids add nothing", R"({"result": "r", "metadata": {"previous_step_ids": []}})", {"r"}, 0,
       R"({"previous_step_ids": []})", ""},
      {"update messages keep their own ids first",
       R"({"messages": [{"type": "tool", "content": "m1", "tool_call_id": "c1", "response_metadata": {"previous_step_ids": ["a"]}},
                        {"type": "tool", "content": "m2", "tool_call_id": "c1"}],
           "metadata": {"previous_step_ids": ["b", "a"]}})",
       {"m1", "m2"}, 0, R"({"previous_step_ids": ["b", "a"]})", R"(["a", "b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = LangGraphReactAgent::_process_tool_output_result(command_output(c.update), kCall, 0.25, {});
    ASSERT_EQ(out.messages.size(), c.contents.size());
    for (std::size_t i = 0; i < c.contents.size(); ++i) EXPECT_EQ(message_at(out, i).at("content"), Json(c.contents[i]));
    EXPECT_EQ(out.artifacts.size(), c.artifacts);
    EXPECT_EQ(Json(out.metadata_delta), host::parse_json(c.delta));
    if (!out.messages.empty()) {
      EXPECT_EQ(previous_ids(message_at(out, 0)), *c.first_previous_ids ? host::parse_json(c.first_previous_ids) : Json());
    }
  }
}

TEST(ToolOutputNormalisationTest, CommandMessageThatIsNoMessageSkipsTheMerge) {
  const auto out = LangGraphReactAgent::_process_tool_output_result(
      command_output(R"({"messages": [{"plain": true}], "metadata": {"previous_step_ids": ["s1"]}})"), kCall, 0, {});
  EXPECT_EQ(out.messages.at(0), host::parse_json(R"({"plain": true})"));
  EXPECT_EQ(out.metadata_delta.at("previous_step_ids"), host::parse_json(R"(["s1"])"));
}

TEST(ToolOutputNormalisationTest, LegacyMaps) {
  host::WarningCapture warnings;
  struct Case {
    const char* name;
    const char* output;
    const char* content;
    std::size_t artifacts;
    const char* response_metadata;
    const char* delta;
  };
  const std::vector<Case> cases = {
      {"result and artifacts", R"({"result": "done", "artifacts": [{"name": "a"}]})", "done", 1, "{}", "{}"},
      {"no result: the whole map", R"({"x": 1})", "{'x': 1}", 0, "{}", "{}"},
      {"previous ids", R"({"result": "r", "metadata": {"k": "v", "previous_step_ids": ["s1", "s1"]}})", "r", 0,
       R"({"k": "v", "previous_step_ids": ["s1"]})", R"({"previous_step_ids": ["s1", "s1"]})"},
      {"empty previous ids", R"({"result": "r", "metadata": {"previous_step_ids": []}})", "r", 0,
       R"({"previous_step_ids": []})", R"({"previous_step_ids": []})"},
      {"metadata not a map", R"({"result": "r", "metadata": "m"})", "r", 0, "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = LangGraphReactAgent::_process_tool_output_result(ToolOutput(host::parse_json(c.output)), kCall, 0, {});
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(message_at(out, 0).at("content"), c.content);
    EXPECT_EQ(out.artifacts.size(), c.artifacts);
    EXPECT_EQ(message_at(out, 0).at("response_metadata"), host::parse_json(c.response_metadata));
    EXPECT_EQ(Json(out.metadata_delta), host::parse_json(c.delta));
  }
  ASSERT_FALSE(warnings.texts().empty());
  EXPECT_NE(warnings.texts().front().find("0.5.0"), std::string::npos);
}

TEST(ToolOutputNormalisationTest, ValuesThatAreNoMapBecomeTheirTextForm) {
  host::WarningCapture warnings;
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(42), "42"}, {Json(nullptr), "None"}, {host::parse_json("[1, 2]"), "[1, 2]"}, {Json(true), "True"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    const auto out = LangGraphReactAgent::_process_tool_output_result(ToolOutput(value), kCall, 0, {});
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(message_at(out, 0).at("content"), Json(text));
    EXPECT_TRUE(out.artifacts.empty());
  }
}

// An application that calls the older conversion itself is told so, once per call site, at
// that call: it is the application's code that has to change.
TEST(ToolOutputNormalisationTest, AnApplicationsOwnCallOfTheOlderConversionIsShownAtThatCall) {
  tavren_agents::utils::testing::LogCapture logs(host::get_logger("py.warnings"), {.debug = false, .isolate = true});
  const Json legacy = host::parse_json(R"({"result": "r"})");
  const unsigned line = __LINE__ + 2;
  for (int i = 0; i < 2; ++i) {
    LangGraphReactAgent::_process_legacy_tool_output(legacy, kCall, 0, {});
    process_legacy_tool_output(legacy, kCall, 0, {});
  }
  const std::string warning =
      "DeprecationWarning: _process_legacy_tool_output is deprecated since version 0.5.0: Use "
      "_process_command_tool_output instead";
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>{fmt::format("{}:{}: {}", __FILE__, line, warning),
                                      fmt::format("{}:{}: {}", __FILE__, line + 1, warning)}));
}

TEST(ToolOutputNormalisationTest, PendingArtifactsAreNeverTouched) {
  host::WarningCapture warnings;
  const JsonArray pending = host::parse_json(R"([{"name": "old"}])").as_array();
  const auto legacy = LangGraphReactAgent::_process_tool_output_result(ToolOutput(host::parse_json(R"({"result": "r", "artifacts": [{"name": "new"}]})")),
                                                 kCall, 0, pending);
  EXPECT_EQ(legacy.artifacts, host::parse_json(R"([{"name": "new"}])").as_array());
  EXPECT_EQ(pending.size(), 1u);
}

TEST(ToolOutputNormalisationTest, OlderArtifactHandling) {
  JsonArray pending;
  EXPECT_EQ(LangGraphReactAgent::_handle_tool_artifacts(host::parse_json(R"({"result": 5, "artifacts": [{"name": "a"}]})"), pending), Json(5));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(LangGraphReactAgent::_handle_tool_artifacts(host::parse_json(R"({"artifacts": "x"})"), pending), Json(""));
  EXPECT_EQ(LangGraphReactAgent::_handle_tool_artifacts(Json(3), pending), Json("3"));
  EXPECT_EQ(pending.size(), 1u);
}

}  // namespace
