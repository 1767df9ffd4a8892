/*
 * Builds events and passes them to the handlers one after another, each awaited before the next,
 * so a slow handler holds back the emitting call. Both emit paths first go through note(), which
 * records answer pieces and decides whether an event is built at all. Closing flips a shared
 * atomic flag first, then closes the handlers in the same order.
 */
#include "platform/tavren_core/event_emitter.hpp"

#include "host/codec.hpp"
#include "host/timefmt.hpp"

namespace tavren_core {

host::JsonObject Event::to_json() const {
  return host::JsonObject{{"id", id}, {"type", type}, {"level", level}, {"value", value}, {"timestamp", timestamp}};
}

host::Task<> EventHandler::close() { co_return; }

EventEmitter::EventEmitter(std::vector<std::shared_ptr<EventHandler>> handlers) : handlers_(std::move(handlers)) {}

bool EventEmitter::note(std::string_view event_type) noexcept {
  // Recorded before the check below, so a piece counts even when the emitter has no handlers or is
  // closed.
  if (event_type == EventType::RESPONSE) response_emitted_.store(true, std::memory_order_release);
  return !closed_.load(std::memory_order_acquire) && !handlers_.empty();
}

host::Task<> EventEmitter::emit(std::string_view event_type, std::string_view event_level, host::Json value) {
  // Without handlers nobody is handed the event: it is not built.
  if (!note(event_type)) co_return;
  Event event{host::uuid4(), std::string(event_type), std::string(event_level), std::move(value), host::now_seconds()};
  for (const auto& handler : handlers_) co_await handler->handle(event);
}

host::Task<> EventEmitter::emit_text(std::string_view event_type, std::string_view event_level, std::string_view text) {
  if (!note(event_type)) co_return;
  Event event{host::uuid4(), std::string(event_type), std::string(event_level), host::Json(text), host::now_seconds()};
  for (const auto& handler : handlers_) co_await handler->handle(event);
}

host::Task<> EventEmitter::close() {
  // The exchange lets exactly one caller see false, so concurrent closes can't close a handler
  // twice.
  if (closed_.exchange(true, std::memory_order_acq_rel)) co_return;
  for (const auto& handler : handlers_) co_await handler->close();
}

}  // namespace tavren_core
