// The per-stream records of a LangGraph agent's A2A stream: the stream's own state
// (_StreamingContext), the optional parts of one built event and the result of converting one
// graph stream item.
#pragma once

#include "host/context.hpp"
#include "host/json.hpp"
#include "platform/langchain_core/runnable_config.hpp"
#include "platform/langgraph/state.hpp"
#include "tavren_agents/agent/thread_turns.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace host {
class Logger;
}

namespace tavren_agents::agent {

// Context object for managing streaming state and configuration.
// One per stream, owned by the stream's driver and handed by reference to each of its steps;
// every container is the stream's own.
struct _StreamingContext {
  std::string original_query;
  std::string augmented_query;
  ::langgraph::State graph_input;
  langchain_core::RunnableConfig config;
  std::optional<std::string> memory_user_id;
  std::optional<std::string> current_thread_id;
  std::optional<host::ContextToken> token;

  bool final_event_yielded = false;
  host::JsonArray pending_artifacts;
  std::unordered_set<std::string> seen_artifact_hashes;
  std::size_t processed_message_count = 0;
  host::JsonObject final_state;
  std::optional<std::string> last_final_content;
  bool saved_memory = false;

  // The number of leading messages of the stream's first graph state: the thread's earlier turns
  // (from a checkpoint) and this stream's input. None of them is this stream's output, so none is
  // converted; unset until the first state arrives.
  std::optional<std::size_t> baseline_message_count;
  // This stream's turns on its thread (its stored state and the agent's step links of it, see
  // BaseLangGraphAgent::_take_thread_turn); released at its last record (a final response, the
  // closing completion or the failure record), or when the stream is cleaned up.
  ThreadTurns::Turn thread_turn;
};

// The optional parts of an event made by BaseLangGraphAgent::_create_a2a_event; null means not
// given. Metadata is copied into the event only when it is an object.
struct A2AEventParts {
  host::Json metadata = nullptr;
  host::Json tool_info = nullptr;
  host::Json thinking_and_activity_info = nullptr;
  bool is_final = false;
  host::Json artifacts = nullptr;
  host::Json references = nullptr;
  host::Json step_usage = nullptr;
  host::Json total_usage = nullptr;
};

// What one graph stream item turns into: the events to yield in order, whether one of them is a
// final response, and the number of state messages converted so far.
struct StreamItemResult {
  std::vector<host::JsonObject> events;
  bool is_final = false;
  std::size_t processed_message_count = 0;
};

// Shared by the stream's source files.
namespace stream_detail {
// The logger of the LangGraph agent's module.
host::Logger& logger();
// The thread id of the stream running in this asynchronous context; empty when none.
std::string current_thread_id();
// The linkage mode of this context: "parallel" unless set otherwise.
std::string current_operation_mode();
// A warning "<text>: <error>" with the traceback of `error`.
void warn_with_trace(std::string_view text, const std::exception_ptr& error);
// The JSON kind of a value ("null", "string", "object", ...), for messages about odd input.
std::string_view kind_name(const host::Json& value) noexcept;
}  // namespace stream_detail

}  // namespace tavren_agents::agent
