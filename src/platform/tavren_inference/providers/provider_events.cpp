/*
 * Wraps streamed text and call analytics as emitter events, doing nothing when the emitter is
 * null, and normalises finish reasons.
 */
#include "platform/tavren_inference/providers/provider_events.hpp"

namespace tavren_inference::providers {

// `text` is a view, so its characters must stay alive until the task finishes.
host::Task<> emit_response_chunk(tavren_core::EventEmitter* emitter, std::string_view text) {
  if (!emitter || text.empty()) co_return;
  co_await emitter->emit_text(tavren_core::EventType::RESPONSE, tavren_core::EventLevel::INFO, text);
}

host::Task<> emit_output_analytics(tavren_core::EventEmitter* emitter, bool enabled, host::JsonObject analytics) {
  if (!emitter || !enabled) co_return;
  host::JsonObject value;
  value["output_analytics"] = std::move(analytics);
  co_await emitter->emit(tavren_core::EventType::DATA, tavren_core::EventLevel::INFO, std::move(value));
}

std::string finish_reason_of(std::string reason, std::initializer_list<std::string_view> end_of_turn) {
  // Matching is exact and case-sensitive: given {"end_turn"}, "end_turn" becomes "stop" but
  // "END_TURN" is returned unchanged.
  for (std::string_view word : end_of_turn)
    if (reason == word) return "stop";
  return reason;
}

}  // namespace tavren_inference::providers
