// The stream-event record that the agents' A2A streams yield and the A2A executors consume.
//
// An A2AEvent is a plain JSON object with up to ten keys, in this order:
//   "event_type"                  the kind's text (to_string of an A2AStreamEventType)
//   "content"                     text
//   "metadata"                    object, never null (keys of utils/metadata_helper)
//   "tool_info"                   object or null: a ToolCallInfo / ToolResultInfo JSON form, or,
//                                 for a failed streaming tool's error event, {"name", "error"}
//   "is_final"                    boolean
//   "artifacts"                   list of artifact payloads, or null
//   "references"                  list of source chunks in their state form, or null
//   "step_usage", "total_usage"   usage objects, or null
//   "thinking_and_activity_info"  thinking record, or null
// Writers may leave keys out; readers go through event_field(), where a missing key reads as null,
// and ignore keys they do not know.
#pragma once

#include "host/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavren_agents::types {

using A2AEvent = host::JsonObject;

// Event kinds. A kind is not its text: compare kinds with kinds, and convert the text of an event
// read from elsewhere with a2a_stream_event_type_from_string. An event is JSON data (it crosses
// tasks, threads and checkpoints as such), so its "event_type" holds the kind's text; readers
// turn it back into the kind through event_type_of, never by comparing texts.
enum class A2AStreamEventType { STATUS_UPDATE, CONTENT_CHUNK, FINAL_RESPONSE, TOOL_CALL, TOOL_RESULT, ERROR };

// "status_update", "content_chunk", "final_response", "tool_call", "tool_result", "error".
std::string_view to_string(A2AStreamEventType type) noexcept;
// The kind of one of the six texts; host::ValueError for any other text (member names included).
A2AStreamEventType a2a_stream_event_type_from_string(std::string_view text);

// The keys of an A2AEvent.
struct A2AEventKeys {
  static constexpr std::string_view EVENT_TYPE = "event_type";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view TOOL_INFO = "tool_info";
  static constexpr std::string_view IS_FINAL = "is_final";
  static constexpr std::string_view ARTIFACTS = "artifacts";
  static constexpr std::string_view REFERENCES = "references";
  static constexpr std::string_view STEP_USAGE = "step_usage";
  static constexpr std::string_view TOTAL_USAGE = "total_usage";
  static constexpr std::string_view THINKING_AND_ACTIVITY_INFO = "thinking_and_activity_info";
};

// The value under `key`; a missing key reads as null.
const host::Json& event_field(const A2AEvent& event, std::string_view key) noexcept;
// The event's kind, or nothing when "event_type" is missing or not one of the six texts.
std::optional<A2AStreamEventType> event_type_of(const A2AEvent& event) noexcept;

// "tool_info" of a tool-call event: {"tool_calls": [{"id", "name", "args"}...], "status"}.
struct ToolCallInfo {
  host::JsonArray tool_calls;
  std::string status = "running";

  host::JsonObject to_json() const;
};

// "tool_info" of a tool-result event: {"name", "args", "output", "execution_time"}, preceded by
// "id" when the call's identifier is known.
struct ToolResultInfo {
  std::optional<std::string> id;
  std::string name;
  host::JsonObject args;
  std::string output;
  std::optional<double> execution_time;  // seconds; null when not measured

  host::JsonObject to_json() const;
};

}  // namespace tavren_agents::types
