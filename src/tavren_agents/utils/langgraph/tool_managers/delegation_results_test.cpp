// The delegation tool's answer: a sub-agent's final event reshaped into a run result, then plain
// text or a graph command carrying the extras, and the error text of a failed delegation.
#include <gtest/gtest.h>

#include "host/pyformat.hpp"
#include "platform/langgraph/command.hpp"
#include "platform/tavren_core/chunk.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

using M = DelegationToolManager;

// The command's update, or nothing for a text answer.
std::optional<host::JsonObject> update_of(const langchain_core::ToolOutput& output) {
  if (const auto* command = output.object_if<::langgraph::Command>()) return command->update;
  return std::nullopt;
}

std::vector<std::string> keys_of(const host::JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object) keys.push_back(entry.key());
  return keys;
}

host::Json reference(std::string text) {
  tavren_core::Chunk chunk;
  chunk.content = std::move(text);
  return chunk.to_state_json();
}

TEST(DelegationResults, FinalEventBecomesARunResult) {
  const host::JsonObject none = M::_format_final_chunk_sub_agent_output(nullptr);
  EXPECT_EQ(none.at("output"), host::Json("None"));
  EXPECT_EQ(keys_of(none.at("full_final_state").as_object()),
            (std::vector<std::string>{"artifacts", "references", "metadata", "total_usage"}));
  EXPECT_FALSE(none.contains("metadata"));

  const host::JsonObject stepped = M::_format_final_chunk_sub_agent_output(
      testing::final_event("done", {{"metadata", {{"step_id", "final_009"}}}, {"total_usage", {{"total_tokens", 5}}}}));
  EXPECT_EQ(stepped.at("output"), host::Json("done"));
  EXPECT_EQ(stepped.at("metadata"), host::Json(host::JsonObject{{"previous_step_ids", host::JsonArray{"final_009"}}}));
  EXPECT_EQ(stepped.at("full_final_state").at("total_usage"), host::Json(host::JsonObject{{"total_tokens", 5}}));

  const host::JsonObject listed = M::_format_final_chunk_sub_agent_output(
      host::JsonObject{{"status", "completed"}, {"metadata", host::JsonArray{1}}});
  EXPECT_EQ(listed.at("output"), host::Json("{'status': 'completed', 'metadata': [1]}"));
  EXPECT_EQ(listed.at("metadata"), host::Json(host::JsonObject{}));
}

TEST(DelegationResults, AnswerIsTextUnlessExtrasArePresent) {
  struct Case {
    std::string name;
    host::JsonObject final_event;
    std::string text;                  // expected plain answer ("" when a command is expected)
    std::vector<std::string> keys;     // expected update keys
  };
  const host::Json chunk = reference("source");
  const std::vector<Case> cases{
      {"text only", testing::final_event("hi"), "[Math] hi", {}},
      {"empty usage", testing::final_event("hi", {{"total_usage", host::JsonObject{}}}), "[Math] hi", {}},
      {"internal metadata only",
       testing::final_event("hi", {{"metadata", {{"__run", 1}, {"langgraph_step", 2}, {"agent_name", "Math"}}}}),
       "[Math] hi",
       {}},
      {"artifacts only", testing::final_event("hi", {{"artifacts", host::JsonArray{{{"name", "a.png"}}}}}), "",
       {"result", "artifacts"}},
      {"everything",
       testing::final_event("hi", {{"artifacts", host::JsonArray{{{"name", "a.png"}}}},
                                   {"metadata", {{"kind", "final"}, {"step_id", "final_004"}}},
                                   {"total_usage", {{"total_tokens", 9}}},
                                   {"references", host::JsonArray{chunk, chunk}}}),
       "",
       {"result", "artifacts", "metadata", "usage_metadata", "references"}},
  };
  for (const auto& c : cases) {
    const auto record = M::_format_final_chunk_sub_agent_output(c.final_event);
    const auto output = M::_handle_delegation_response_with_extras("Math", record);
    const auto update = update_of(output);
    if (!c.text.empty()) {
      EXPECT_FALSE(update) << c.name;
      EXPECT_EQ(output.value(), host::Json(c.text)) << c.name;
      continue;
    }
    ASSERT_TRUE(update) << c.name;
    EXPECT_EQ(keys_of(*update), c.keys) << c.name;
    EXPECT_EQ(update->at("result"), host::Json("[Math] hi")) << c.name;
  }
  const auto everything = update_of(M::_handle_delegation_response_with_extras(
      "Math", M::_format_final_chunk_sub_agent_output(cases.back().final_event)));
  EXPECT_EQ(everything->at("metadata"), host::Json(host::JsonObject{{"kind", "final"}, {"step_id", "final_004"}}));
  EXPECT_EQ(everything->at("references").as_array().size(), 1u);
  EXPECT_EQ(everything->at("usage_metadata"), host::Json(host::JsonObject{{"total_tokens", 9}}));
}

TEST(DelegationResults, MetadataKeepsOnlyWhatIsNotInternal) {
  const host::JsonObject metadata{{"__id", 1},          {"langgraph_node", "x"}, {"langchain_run", "y"},
                                  {"agent_name", "Sub"}, {"kind", "final"},      {"step_id", "final_010"},
                                  {"previous_step_ids", host::JsonArray{"calc_call_003"}}, {"Langgraph_x", 2}};
  EXPECT_EQ(M::_filter_metadata(metadata), (host::JsonObject{{"kind", "final"}, {"Langgraph_x", 2}}));
  const host::JsonObject result{{"output", "x"}, {"full_final_state", {{"metadata", metadata}}}};
  EXPECT_EQ(M::_extract_metadata_from_agent_response(result),
            host::Json(host::JsonObject{{"kind", "final"},
                                        {"Langgraph_x", 2},
                                        {"previous_step_ids", host::JsonArray{"calc_call_003"}},
                                        {"step_id", "final_010"}}));
  const host::JsonObject empty_steps{{"full_final_state", {{"metadata", {{"step_id", ""}, {"previous_step_ids", host::JsonArray{}}}}}}};
  EXPECT_EQ(M::_extract_metadata_from_agent_response(empty_steps), host::Json(host::JsonObject{}));
  EXPECT_EQ(M::_extract_metadata_from_agent_response(host::Json("text")), host::Json(nullptr));
}

TEST(DelegationResults, PlainResultsAndTheErrorText) {
  testing::LogCapture logs;
  // A blocking run's answer that is no map is used in its text form.
  EXPECT_EQ(M::_handle_delegation_response_with_extras("Math", host::Json(42)).value(), host::Json("[Math] 42"));
  EXPECT_EQ(M::_handle_delegation_response("Math", host::JsonObject{{"result", 1}}),
            "No 'output' key found in response from agent Math.");
  EXPECT_EQ(M::_handle_delegation_response("Math", host::JsonObject{{"output", 3}}), "3");
  // A final state that is no map cannot be read for extras: the whole result is the answer.
  const host::JsonObject broken{{"output", "x"}, {"full_final_state", "lost"}};
  EXPECT_EQ(M::_handle_delegation_response_with_extras("Math", broken).value(),
            host::Json("{'output': 'x', 'full_final_state': 'lost'}"));
  const auto warnings = logs.messages(host::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("DelegationToolManager: Error formatting delegation response from 'Math': "))
      << warnings[0];

  std::exception_ptr error;
  try {
    throw host::ValueError("division by zero");
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(M::_handle_delegation_error("Math", error), "Error calling agent Math: division by zero");
  const auto errors = logs.messages(host::LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "DelegationToolManager: Error delegating to 'Math': division by zero");
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
