// How a sub-agent's events reach the parent's stream: which kinds pass, their new shape, their
// step ids and links, and the error event of a failed delegation.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

using testing::CollectingWriter;

// Forwards `chunk` and returns what was written.
std::vector<host::JsonObject> forward(DelegationToolManager& manager, host::JsonObject chunk) {
  CollectingWriter collected;
  manager._forward_sub_agent_chunk(chunk, collected.writer());
  return *collected.items;
}

TEST(DelegationForwarding, OnlyToolCallsAndToolResultsPass) {
  net::testing::run([]() -> host::Task<> {
    DelegationToolManager manager;
    const std::vector<std::pair<host::Json, std::size_t>> kinds{
        {"tool_call", 1}, {"tool_result", 1}, {"TOOL_RESULT", 0}, {"final_response", 0}, {"status_update", 0},
        {"error", 0},     {"content_chunk", 0}, {7, 0},            {nullptr, 0}};
    for (const auto& [kind, count] : kinds) {
      host::JsonObject chunk{{"content", "x"}, {"metadata", {{"agent_name", "A"}}}};
      if (!kind.is_null()) chunk["event_type"] = kind;
      EXPECT_EQ(forward(manager, chunk).size(), count) << host::to_json_text(kind);
    }
    co_return;
  });
}

TEST(DelegationForwarding, ToolCallGetsItsShapeStepIdAndLinks) {
  net::testing::run([]() -> host::Task<> {
    testing::LogCapture logs;
    DelegationToolManager manager;
    (void)_DELEGATION_PARENT_STEP_ID_CVAR.set(std::string("parent_call_001"));
    host::JsonObject chunk = testing::tool_call_event("MathAgent", "calculator");
    chunk["tool_info"].as_object()["tool_calls"].as_array().push_back(host::JsonObject{{"name", "delegate_to_TableAgent"}});
    chunk["tool_info"].as_object()["tool_calls"].as_array().push_back(host::JsonObject{{"args", {}}});
    chunk["is_final"] = true;
    chunk["step_usage"] = host::JsonObject{{"total_tokens", 3}};
    chunk["artifacts"] = host::JsonArray{host::JsonObject{{"name", "a.txt"}}};
    const auto written = forward(manager, chunk);
    CO_ASSERT_EQ(written.size(), 1u);
    const host::JsonObject& event = written[0];
    std::vector<std::string> keys;
    for (const auto& entry : event) keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "content", "metadata", "tool_info", "is_final", "artifacts",
                                              "references"}));
    EXPECT_EQ(event.at("content"), host::Json("Processing with tools: calculator, delegate_to_TableAgent, unknown"));
    EXPECT_EQ(event.at("is_final"), host::Json(false));
    EXPECT_EQ(event.at("artifacts"), chunk.at("artifacts"));
    EXPECT_EQ(event.at("references"), host::Json(nullptr));
    EXPECT_EQ(event.at("tool_info"), chunk.at("tool_info"));
    const auto& metadata = event.at("metadata").as_object();
    EXPECT_EQ(metadata.at("kind"), host::Json("agent_thinking_step"));  // the sub-agent's own entries pass
    EXPECT_EQ(metadata.at("step_id"), host::Json("calcta_parent_001"));
    EXPECT_EQ(metadata.at("previous_step_ids"), host::Json(host::JsonArray{"parent_call_001"}));
    EXPECT_EQ(_DELEGATION_SUB_START_STEP_CVAR.get()->at("MathAgent"), host::Json("calcta_parent_001"));
    EXPECT_TRUE(logs.messages(host::LogLevel::WARNING).empty());

    // A step id the sub-agent gave stays, and no number is drawn for it.
    host::JsonObject own = testing::tool_call_event("MathAgent", "calculator", "calc_call_004");
    EXPECT_EQ(forward(manager, own)[0].at("metadata").at("step_id"), host::Json("calc_call_004"));
    host::JsonObject bare{{"event_type", "tool_call"}};
    const auto anonymous = forward(manager, bare);
    EXPECT_EQ(anonymous[0].at("content"), host::Json("Processing with tools: "));
    EXPECT_EQ(anonymous[0].at("tool_info"), host::Json(host::JsonObject{}));
    EXPECT_EQ(anonymous[0].at("metadata"), host::Json(host::JsonObject{{"step_id", "delegate_call_002"},
                                                                       {"previous_step_ids", host::JsonArray{}},
                                                                       {"agent_name_missing", true}}));
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING),
              std::vector<std::string>{"Delegation tool call missing 'agent_name'; skipping linkage"});
  });
}

TEST(DelegationForwarding, ToolResultLinksToTheAgentsLatestToolCall) {
  net::testing::run([]() -> host::Task<> {
    testing::LogCapture logs;
    DelegationToolManager manager;
    const auto before = forward(manager, testing::tool_result_event("MathAgent", "calculator"));
    EXPECT_EQ(before[0].at("metadata").at("previous_step_ids"), host::Json(host::JsonArray{}));
    EXPECT_FALSE(before[0].at("metadata").as_object().contains("step_id"));

    forward(manager, testing::tool_call_event("MathAgent", "calculator", "calc_call_004"));
    host::JsonObject result = testing::tool_result_event("MathAgent", "calculator", "calc_done_005");
    result["metadata"].as_object()["previous_step_ids"] = host::JsonArray{"sub_own"};
    const auto after = forward(manager, result);
    EXPECT_EQ(after[0].at("content"), host::Json("Processing with tools: calculator"));
    EXPECT_EQ(after[0].at("metadata").at("previous_step_ids"), host::Json(host::JsonArray{"calc_call_004"}));
    EXPECT_EQ(after[0].at("metadata").at("step_id"), host::Json("calc_done_005"));

    host::JsonObject nameless{{"event_type", "tool_result"}, {"tool_info", {{"output", 1}}}};
    const auto unknown = forward(manager, nameless);
    EXPECT_EQ(unknown[0].at("content"), host::Json("Processing with tools: unknown_tool"));
    EXPECT_EQ(unknown[0].at("metadata").at("agent_name_missing"), host::Json(true));
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING),
              std::vector<std::string>{"Delegation tool result missing 'agent_name'; skipping linkage"});
    co_return;
  });
}

TEST(DelegationForwarding, MalformedChunksFailAndErrorEventsNeverDo) {
  net::testing::run([]() -> host::Task<> {
    DelegationToolManager manager;
    CollectingWriter collected;
    std::vector<host::JsonObject> malformed;
    malformed.push_back(host::JsonObject{{"event_type", "tool_call"}, {"tool_info", "x"}});
    malformed.push_back(host::JsonObject{{"event_type", "tool_call"}, {"metadata", host::JsonArray{1}}});
    malformed.push_back(host::parse_json_object(R"({"event_type": "tool_call", "tool_info": {"tool_calls": [{"name": 3}]}})"));
    // A null is no map and no list either.
    malformed.push_back(host::parse_json_object(R"({"event_type": "tool_call", "tool_info": null})"));
    malformed.push_back(host::parse_json_object(R"({"event_type": "tool_call", "tool_info": {"tool_calls": null}})"));
    malformed.push_back(host::parse_json_object(R"({"event_type": "tool_result", "tool_info": null})"));
    malformed.push_back(host::parse_json_object(R"({"event_type": "tool_result", "metadata": "x"})"));
    for (host::JsonObject chunk : malformed) {
      bool raised = false;
      try {
        manager._forward_sub_agent_chunk(chunk, collected.writer());
      } catch (const std::exception&) {
        raised = true;
      }
      EXPECT_TRUE(raised) << host::to_json_text(chunk);
    }
    // Metadata that is empty, of whatever kind, stands for no metadata: a new map.
    CollectingWriter accepted;
    for (const char* empty : {"[]", "\"\"", "0", "false"}) {
      for (const char* kind : {"tool_call", "tool_result"}) {
        host::JsonObject chunk{{"event_type", kind}, {"metadata", host::parse_json(empty)}};
        manager._forward_sub_agent_chunk(chunk, accepted.writer());
      }
    }
    CO_ASSERT_EQ(accepted.items->size(), 8u);
    for (const auto& event : *accepted.items) EXPECT_EQ(event.at("metadata").at("agent_name_missing"), host::Json(true));

    host::JsonObject fine = testing::tool_call_event("A", "t");
    bool raised = false;
    try {
      manager._forward_sub_agent_chunk(fine, ::langgraph::StreamWriter{});
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_TRUE(raised);

    DelegationToolManager::_notify_error_via_writer(collected.writer(), "MathAgent", "division by zero");
    DelegationToolManager::_notify_error_via_writer(::langgraph::StreamWriter{}, "MathAgent", "lost");
    DelegationToolManager::_notify_error_via_writer([](host::Json) { throw host::RuntimeError("writer down"); },
                                                    "MathAgent", "lost");
    CO_ASSERT_EQ(collected.items->size(), 1u);
    EXPECT_EQ(collected.items->at(0), (host::JsonObject{{"event_type", "error"},
                                                        {"content", "Error in MathAgent: division by zero"},
                                                        {"metadata", host::JsonObject{}},
                                                        {"is_final", false}}));
  });
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
