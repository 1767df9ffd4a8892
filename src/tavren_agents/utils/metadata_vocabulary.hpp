// The vocabulary of event metadata: standard keys, kinds, statuses, the bilingual default step
// message, thinking records, progress-message templates and the delegation-tool prefix.
// Every member is its text: compare, look up and write metadata with them as plain strings.
#pragma once

#include "host/json.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"

#include <string_view>

namespace tavren_agents::utils {

inline constexpr std::string_view THINKING_DATA_TYPE = "thinking";
inline constexpr std::string_view FINAL_AGENT_THINKING_FINISHED_CONTENT = "Agent thinking and activity finished";
// {"data_type": "thinking", "data_value": heading, blank line, body}; read-only.
extern const host::JsonObject FINAL_THINKING_AND_ACTIVITY_INFO;
extern const host::JsonObject DEFAULT_THINKING_AND_ACTIVITY_INFO;

inline constexpr std::string_view TOOL_EXECUTION_RUNNING_TEMPLATE =
    "**Processing Agent with Tools**\n\nRunning tool {tool_name}";
inline constexpr std::string_view TOOL_EXECUTION_COMPLETE_TEMPLATE =
    "**Tool Execution Complete**\n\nOutput received from {tool_name}";
inline constexpr std::string_view SUBAGENT_DELEGATION_TEMPLATE =
    "**Delegating to Subagent**\n\nHanding over the process to subagent {agent_name} for execution.";
inline constexpr std::string_view SUBAGENT_COMPLETE_TEMPLATE =
    "**Subagent Execution Complete**\n\nOutput received from subagent {agent_name}";
inline constexpr std::string_view MIXED_EXECUTION_TEMPLATE =
    "**Processing with Tools and Subagents**\n\nRunning tools: {tool_names} and delegating to subagents: {agent_names}";

inline constexpr std::string_view DELEGATE_PREFIX = "delegate_to_";

// Constants for default step indicator messages.
struct DefaultStepMessages {
  static constexpr std::string_view EN = "Performing agent tasks";
  static constexpr std::string_view ID = "Melakukan tugas agen";
};

// Constants for metadata kind values.
struct Kind {
  static constexpr std::string_view AGENT_STEP = "agent_step";
  static constexpr std::string_view AGENT_THINKING_STEP = "agent_thinking_step";
  static constexpr std::string_view FINAL_RESPONSE = "final_response";
  static constexpr std::string_view FINAL_THINKING_STEP = "final_agent_thinking_step";
  static constexpr std::string_view AGENT_DEFAULT = "agent_default";
};

// Constants for metadata status values.
struct Status {
  static constexpr std::string_view RUNNING = "running";
  static constexpr std::string_view FINISHED = "finished";
  static constexpr std::string_view STOPPED = "stopped";
};

// Enumeration of standard metadata field keys used in A2A events.
struct MetadataFieldKeys {
  static constexpr std::string_view KIND = "kind";
  static constexpr std::string_view STATUS = "status";
  static constexpr std::string_view TIME = "time";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view TOOL_INFO = "tool_info";
  static constexpr std::string_view REFERENCES = "references";
  static constexpr std::string_view THINKING_AND_ACTIVITY_INFO = "thinking_and_activity_info";
  static constexpr std::string_view STEP_USAGE = STEP_USAGE_KEY;
  static constexpr std::string_view TOTAL_USAGE = TOTAL_USAGE_KEY;
};

}  // namespace tavren_agents::utils
