// Events that a model call reports while it runs (streamed text, status, data), and the emitter
// that hands each of them to its handlers.
//
// Event record (to_json): {"id", "type", "level", "value", "timestamp"}.
//
// Threads: an emitter may be shared by runs on several threads (an agent's own emitter serves
// every run of a served agent): its handlers are fixed at construction and its flags are
// atomic, so emit and close may come from any thread at once. Each emit hands its event to the
// handlers on the emitting thread, so a handler of a shared emitter must itself be safe for
// that; StreamEventHandler is. An Event is a plain value.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_core {

struct EventType {
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view STATUS = "status";
};

struct EventLevel {
  static constexpr std::string_view DEBUG = "debug";
  static constexpr std::string_view INFO = "info";
  static constexpr std::string_view WARNING = "warning";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view CRITICAL = "critical";
};

struct Event {
  std::string id;
  std::string type;
  std::string level;
  host::Json value;
  double timestamp = 0.0;  // seconds since the epoch

  host::JsonObject to_json() const;
};

class EventHandler {
 public:
  explicit EventHandler(std::string name) : name_(std::move(name)) {}
  virtual ~EventHandler() = default;
  const std::string& name() const noexcept { return name_; }

  virtual host::Task<> handle(const Event& event) = 0;
  // Called once when the emitter closes.
  virtual host::Task<> close();

 private:
  std::string name_;
};

class EventEmitter {
 public:
  explicit EventEmitter(std::vector<std::shared_ptr<EventHandler>> handlers = {});

  // Hands one event to every handler, in order. After close() events are dropped.
  host::Task<> emit(std::string_view event_type, std::string_view event_level, host::Json value);
  // The same for an event whose value is `text`, which is copied into an event only when there is
  // a handler to hand it to (a streamed answer emits one per piece).
  host::Task<> emit_text(std::string_view event_type, std::string_view event_level, std::string_view text);
  // Closes every handler once; further calls return at once.
  host::Task<> close();
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  const std::vector<std::shared_ptr<EventHandler>>& handlers() const noexcept { return handlers_; }
  // Whether an event of type RESPONSE (a piece of an answer) has been emitted, handed to a
  // handler or not.
  bool response_emitted() const noexcept { return response_emitted_.load(std::memory_order_acquire); }

 private:
  // False when the event goes to nobody: the emitter is closed or has no handlers.
  bool note(std::string_view event_type) noexcept;

  std::vector<std::shared_ptr<EventHandler>> handlers_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> response_emitted_{false};
};

}  // namespace tavren_core
