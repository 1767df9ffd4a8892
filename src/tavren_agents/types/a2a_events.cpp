#include "tavren_agents/types/a2a_events.hpp"

#include "host/errors.hpp"

#include <array>
#include <utility>

namespace tavren_agents::types {
namespace {

constexpr std::array<std::pair<A2AStreamEventType, std::string_view>, 6> kTexts{{
    {A2AStreamEventType::STATUS_UPDATE, "status_update"},
    {A2AStreamEventType::CONTENT_CHUNK, "content_chunk"},
    {A2AStreamEventType::FINAL_RESPONSE, "final_response"},
    {A2AStreamEventType::TOOL_CALL, "tool_call"},
    {A2AStreamEventType::TOOL_RESULT, "tool_result"},
    {A2AStreamEventType::ERROR, "error"},
}};

std::optional<A2AStreamEventType> find_type(std::string_view text) noexcept {
  for (const auto& [type, value] : kTexts)
    if (value == text) return type;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(A2AStreamEventType type) noexcept {
  for (const auto& [member, value] : kTexts)
    if (member == type) return value;
  return {};
}

A2AStreamEventType a2a_stream_event_type_from_string(std::string_view text) {
  if (auto type = find_type(text)) return *type;
  throw host::ValueError("'" + std::string(text) + "' is not a valid A2AStreamEventType");
}

const host::Json& event_field(const A2AEvent& event, std::string_view key) noexcept {
  static const host::Json null_value;
  const auto* value = event.if_contains(key);
  return value ? *value : null_value;
}

std::optional<A2AStreamEventType> event_type_of(const A2AEvent& event) noexcept {
  const auto& value = event_field(event, A2AEventKeys::EVENT_TYPE);
  return value.is_string() ? find_type(value.get_string()) : std::nullopt;
}

host::JsonObject ToolCallInfo::to_json() const {
  return host::JsonObject{{"tool_calls", tool_calls}, {"status", status}};
}

host::JsonObject ToolResultInfo::to_json() const {
  host::JsonObject out;
  if (id) out["id"] = *id;
  out["name"] = name;
  out["args"] = args;
  out["output"] = output;
  out["execution_time"] = execution_time ? host::Json(*execution_time) : host::Json(nullptr);
  return out;
}

}  // namespace tavren_agents::types
