// An event handler that keeps the events it receives for a reader: stream() yields the JSON text
// of each event, in order, and ends once the emitter has closed the handler. Without a bound,
// events that arrive faster than they are read wait in memory. With one, handle() waits while
// that many events wait for the reader, so that what emits them reads no further ahead than the
// reader does, until the bound is lifted; once the reader has stopped (its stream ended or
// dropped), events are dropped.
//
// Threads: handle and close may come from any thread at once (the handler of an emitter that
// runs on several io threads); the events wait in a guarded queue. One reader at a time, which is
// resumed on its own loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/generator.hpp"
#include "platform/tavren_core/async_queue.hpp"
#include "platform/tavren_core/event_emitter.hpp"

namespace tavren_core {

class StreamEventHandler : public EventHandler {
 public:
  explicit StreamEventHandler(std::string name = "StreamEventHandler", std::size_t bound = 0);

  host::Task<> handle(const Event& event) override;
  host::Task<> close() override;

  // One reader; a second call continues where the first left off.
  host::AsyncGenerator<std::string> stream();

  // From here on handle() keeps its events for the reader without waiting, one that waits
  // included (see AsyncQueue::lift_bound). From any thread.
  void lift_bound();

 private:
  std::shared_ptr<AsyncQueue<std::string>> queue_;
  bool bounded_ = false;
};

}  // namespace tavren_core
