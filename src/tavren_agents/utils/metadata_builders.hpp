// Builders of event metadata for status updates, content responses and tool activity. Pure: no
// log, no state, and no map given to them is changed. Optional maps are passed as JSON; null, a
// non-map and an empty map all add nothing.
#pragma once

#include "host/json.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavren_agents::utils {

// {"kind", "message", "status"} of a content response, with `existing_metadata` laid over it.
// Final: kind "final_response", the default message pair, and "finished" in place of "running".
host::JsonObject create_metadata(std::string_view content = "", std::string_view status = Status::RUNNING,
                                 bool is_final = false, const host::Json& existing_metadata = nullptr);
// Chosen by the exact text: the thinking-finished text, the default step text, or any other.
host::JsonObject create_status_update_metadata(std::string_view content, const host::Json& custom_metadata = nullptr);
// A copy of the metadata with kind "agent_thinking_step" and, unless present, a thinking record
// naming the tools and sub-agents at work.
host::JsonObject create_tool_processing_metadata(const host::Json& original_metadata = nullptr);

host::JsonObject _create_message_metadata(std::string_view en_content = DefaultStepMessages::EN,
                                          std::string_view id_content = DefaultStepMessages::ID);
host::JsonObject _create_thinking_info(std::string_view data_value);
host::JsonObject _create_tool_thinking_info(const host::Json& original_metadata);
// "name" of a tool result, else the "name" of each map in "tool_calls"; names that are not text
// are skipped.
std::vector<std::string> _extract_tool_names(const host::Json& tool_info);
host::JsonObject _generate_tool_message(const std::vector<std::string>& tool_names, bool has_output);
host::JsonObject _generate_subagent_message(const std::vector<std::string>& subagent_names, bool has_output);
host::JsonObject _generate_mixed_message(const std::vector<std::string>& tool_names,
                                         const std::vector<std::string>& subagent_names);
// "table_generator" -> "Table Generator", "JSONParser" -> "JSON Parser",
// "delegate_to_TableAgent" (prefix removed) -> "Table Agent".
std::string _format_name(std::string_view name, bool remove_delegate_prefix = false);

}  // namespace tavren_agents::utils
