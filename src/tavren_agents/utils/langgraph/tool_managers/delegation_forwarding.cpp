// The sub-agent's tool calls and tool results, re-shaped for the parent's stream.
#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {

using types::A2AStreamEventType;

host::Logger& delegation_forwarding_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.delegation_tool_manager");
  return instance;
}

// The chunk's "tool_info", or a new empty map when the entry is absent (a present null stays, and
// fails as no map).
host::Json take_tool_info(host::JsonObject& chunk) {
  if (host::Json* info = chunk.if_contains("tool_info")) return std::move(*info);
  return host::JsonObject{};
}

// The chunk's own "metadata" map when it is a non-empty map, else a new one: an empty value of
// any kind (null, [], "", 0, false) stands for no metadata. A value of another kind is a
// malformed chunk.
host::JsonObject take_metadata(host::JsonObject& chunk) {
  host::Json* metadata = chunk.if_contains("metadata");
  if (!metadata || !host::truthy(*metadata)) return {};
  if (!metadata->is_object()) throw host::TypeError("sub-agent event metadata must be a map");
  return std::move(metadata->get_object());
}

host::Json entry_or_null(const host::JsonObject& chunk, std::string_view key) {
  const host::Json* value = chunk.if_contains(key);
  return value ? *value : host::Json(nullptr);
}

// The agent name as text when it is present and not empty.
std::optional<std::string> agent_name_in(const host::JsonObject& metadata) {
  const host::Json* name = metadata.if_contains("agent_name");
  if (!name || !host::truthy(*name)) return std::nullopt;
  return host::py_str(*name);
}

host::JsonObject forwarded_event(A2AStreamEventType kind, std::string content, host::JsonObject metadata,
                                 host::Json tool_info, const host::JsonObject& chunk) {
  host::JsonObject event;
  event.reserve(7);
  event["event_type"] = types::to_string(kind);
  event["content"] = std::move(content);
  event["metadata"] = std::move(metadata);
  event["tool_info"] = std::move(tool_info);
  event["is_final"] = false;
  event["artifacts"] = entry_or_null(chunk, "artifacts");
  event["references"] = entry_or_null(chunk, "references");
  return event;
}

}  // namespace

std::optional<types::A2AStreamEventType> DelegationToolManager::_extract_event_type(const host::JsonObject& chunk) {
  return types::event_type_of(chunk);
}

void DelegationToolManager::_forward_sub_agent_chunk(host::JsonObject& chunk, const ::langgraph::StreamWriter& writer) {
  const auto kind = _extract_event_type(chunk);
  if (kind == A2AStreamEventType::TOOL_CALL)
    _forward_tool_call_event(chunk, writer);
  else if (kind == A2AStreamEventType::TOOL_RESULT)
    _forward_tool_result_event(chunk, writer);
}

std::string DelegationToolManager::_create_tool_call_message(const host::Json& tool_info) {
  std::string message = "Processing with tools: ";
  // A null is a value like any other here: tool information must be a map, its calls a list.
  const auto* info = tool_info.if_object();
  if (!info) throw host::TypeError("tool information must be a map");
  const host::Json* calls = info->if_contains("tool_calls");
  if (!calls) return message;
  if (!calls->is_array()) throw host::TypeError("tool_calls must be a list");
  bool first = true;
  for (const auto& call : calls->get_array()) {
    const auto* record = call.if_object();
    if (!record) throw host::TypeError("a tool call must be a map");
    const host::Json* name = record->if_contains("name");
    if (name && !name->is_string()) throw host::TypeError("a tool call name must be a string");
    if (!first) message += ", ";
    message += name ? std::string_view(name->get_string()) : std::string_view("unknown");
    first = false;
  }
  return message;
}

void DelegationToolManager::_ensure_step_id_in_metadata(host::JsonObject& metadata, const host::Json& tool_info) {
  if (metadata.contains("step_id")) return;
  const host::Json* name = metadata.if_contains("agent_name");
  const std::string agent_name = name && host::truthy(*name) ? host::py_str(*name) : "anon_agent";
  metadata["step_id"] = _generate_delegation_step_id(A2AStreamEventType::TOOL_CALL, agent_name, tool_info);
}

void DelegationToolManager::_handle_missing_agent_name(host::JsonObject& metadata) {
  delegation_forwarding_logger().warning("Delegation tool call missing 'agent_name'; skipping linkage");
  metadata["previous_step_ids"] = host::JsonArray{};
  metadata["agent_name_missing"] = true;
}

host::JsonObject DelegationToolManager::_prepare_tool_call_metadata(host::JsonObject& chunk, const host::Json& tool_info) {
  host::JsonObject metadata = take_metadata(chunk);
  _ensure_step_id_in_metadata(metadata, tool_info);
  if (const auto agent_name = agent_name_in(metadata))
    _setup_agent_linkage(metadata, *agent_name, tool_info);
  else
    _handle_missing_agent_name(metadata);
  return metadata;
}

void DelegationToolManager::_forward_tool_call_event(host::JsonObject& chunk, const ::langgraph::StreamWriter& writer) {
  host::Json tool_info = take_tool_info(chunk);
  std::string content = _create_tool_call_message(tool_info);
  host::JsonObject metadata = _prepare_tool_call_metadata(chunk, tool_info);
  writer(forwarded_event(A2AStreamEventType::TOOL_CALL, std::move(content), std::move(metadata), std::move(tool_info),
                         chunk));
}

void DelegationToolManager::_forward_tool_result_event(host::JsonObject& chunk,
                                                       const ::langgraph::StreamWriter& writer) {
  host::Json tool_info = take_tool_info(chunk);
  std::string tool_name = "unknown_tool";
  const auto* info = tool_info.if_object();
  if (!info) throw host::TypeError("tool information must be a map");
  if (const host::Json* name = info->if_contains("name")) tool_name = host::py_str(*name);
  host::JsonObject metadata = take_metadata(chunk);
  if (const auto agent_name = agent_name_in(metadata)) {
    host::JsonArray previous;
    if (const std::shared_ptr<host::JsonObject> starts = _DELEGATION_SUB_START_STEP_CVAR.get()) {
      if (const host::Json* step = starts->if_contains(*agent_name); step && host::truthy(*step))
        previous.push_back(*step);
    }
    metadata["previous_step_ids"] = std::move(previous);
  } else {
    delegation_forwarding_logger().warning("Delegation tool result missing 'agent_name'; skipping linkage");
    metadata["previous_step_ids"] = host::JsonArray{};
    metadata["agent_name_missing"] = true;
  }
  writer(forwarded_event(A2AStreamEventType::TOOL_RESULT, "Processing with tools: " + tool_name, std::move(metadata),
                         std::move(tool_info), chunk));
}

void DelegationToolManager::_notify_error_via_writer(const ::langgraph::StreamWriter& writer,
                                                     std::string_view agent_name, std::string_view error) noexcept {
  try {
    if (!writer) return;
    host::JsonObject event;
    event["event_type"] = types::to_string(A2AStreamEventType::ERROR);
    event["content"] = fmt::format("Error in {}: {}", agent_name, error);
    event["metadata"] = host::JsonObject{};
    event["is_final"] = false;
    writer(std::move(event));
  } catch (...) {
  }
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
