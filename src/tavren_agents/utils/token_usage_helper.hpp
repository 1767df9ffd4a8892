// Token usage: the usage record, its keys, the sum of two records (a graph-state reducer) and the
// look-ups that find a usage record where models, tools, commands and sub-agents leave one.
//
// A usage record is a JSON object {"input_tokens", "output_tokens", "total_tokens",
// "input_token_details"?, "output_token_details"?}. Messages are read in their JSON form, where a
// model reply carries "usage_metadata" and every message a "response_metadata" object. None of the
// functions logs, raises on odd input or changes its arguments; "nothing found" is null.
#pragma once

#include "host/json.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/langgraph/command.hpp"

#include <string_view>

namespace tavren_agents::utils {

inline constexpr std::string_view USAGE_METADATA_KEY = "usage_metadata";
inline constexpr std::string_view TOTAL_USAGE_KEY = "total_usage";
inline constexpr std::string_view STEP_USAGE_KEY = "step_usage";

// The reducer: null when both are null, one side whole when the other is null, else the sum of
// the three counts (missing counts 0, all three always present) and of the non-empty detail maps;
// other keys are dropped from a sum. Total tokens are summed as reported, never recomputed.
host::Json add_usage_metadata(const host::Json& cur_accumulated_token_usage, const host::Json& new_token_usage);
// Every key of either map, with the two counts added (missing counts 0).
host::JsonObject _merge_token_details(const host::JsonObject& current, const host::JsonObject& new_details);

// {"total_usage": the reply's usage} when the reply carries a non-empty usage record, else {}.
host::JsonObject extract_and_update_token_usage_from_ai_message(const host::Json& ai_message);
// A map holding "usage_metadata" gives that value (null included); anything else gives null.
host::Json extract_token_usage_from_tool_output(const host::Json& tool_output);
host::Json extract_token_usage_from_tool_output(const ::langgraph::Command& tool_output);
// A tool's return value: a graph command held as its object, else its JSON value as above.
host::Json extract_token_usage_from_tool_output(const langchain_core::ToolOutput& tool_output);
// The update's "usage_metadata" when present (null included), else the sum of the usage in the
// response metadata of the update's "messages", null when none carries any.
host::Json extract_token_usage_from_command(const ::langgraph::Command& command);
// "total_usage" of the response's "full_final_state", or null.
host::Json extract_token_usage_from_agent_response(const host::Json& agent_response);

}  // namespace tavren_agents::utils
