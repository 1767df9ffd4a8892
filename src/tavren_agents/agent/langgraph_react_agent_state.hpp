// The ReAct agent's constants, its graph state schema and the records of one tool call.
#pragma once

#include <memory>
#include <string_view>

#include "host/json.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/langgraph/state.hpp"
#include "platform/langgraph/state_schema.hpp"

namespace tavren_agents::agent {

inline constexpr std::string_view DEFAULT_INSTRUCTION =
    "You are a helpful assistant. Use the available tools to help answer questions.";
inline constexpr std::string_view TOOL_RUN_STREAMING_METHOD = "arun_streaming";
inline constexpr std::string_view SAVE_OUTPUT_HISTORY = "save_output_history";
inline constexpr std::string_view FORMAT_AGENT_REFERENCE = "_format_agent_reference";
inline constexpr std::string_view TOOL_OUTPUT_MANAGER_KEY = "tool_output_manager";
inline constexpr std::string_view CALL_ID_KEY = "call_id";

// The state of every ReAct graph, channels in this order:
//   messages             conversation (add_messages)
//   is_last_step         managed: true on the last step the recursion limit allows
//   remaining_steps      managed
//   event_emitter        live object: the run's event emitter
//   artifacts            last value: the run's artifacts so far
//   references           reference chunks (add_references_chunks)
//   metadata             last value: the request metadata, or the last tool step's delta
//   tool_output_manager  live object: the conversation's tool-output store
//   total_usage          token usage of the run (add_usage_metadata)
langgraph::StateSchema react_agent_state_schema();

// What one tool call produced. Messages are in their JSON state form; references are chunks in
// their state form; step_usage is null when the tool reported none.
struct ToolCallResult {
  host::JsonArray messages;
  host::JsonArray artifacts;
  host::JsonObject metadata_delta;
  host::JsonArray references;
  host::Json step_usage;
};

// The inputs of one automatic storage of a tool output.
struct ToolStorageParams {
  langchain_core::ToolPtr tool;
  langchain_core::ToolOutput tool_output;
  host::JsonObject tool_call;
  // The call id: the model's "id" as given (null stays null), or the generated fallback.
  host::Json tool_call_id;
  host::JsonObject resolved_args;
  const langgraph::State* state = nullptr;
};

}  // namespace tavren_agents::agent
