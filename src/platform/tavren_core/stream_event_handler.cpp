/*
 * Turns each event into JSON text and puts it in a queue that the handler shares with its reader.
 * Closing the handler closes the queue, which lets the reading loop finish.
 */
#include "platform/tavren_core/stream_event_handler.hpp"

namespace tavren_core {

StreamEventHandler::StreamEventHandler(std::string name, std::size_t bound)
    : EventHandler(std::move(name)), queue_(std::make_shared<AsyncQueue<std::string>>(bound)), bounded_(bound > 0) {}

host::Task<> StreamEventHandler::handle(const Event& event) {
  co_await queue_->put(host::to_json_text(event.to_json()));
}

host::Task<> StreamEventHandler::close() {
  queue_->close();
  co_return;
}

void StreamEventHandler::lift_bound() { queue_->lift_bound(); }

host::AsyncGenerator<std::string> StreamEventHandler::stream() {
  // Captures the shared queue instead of `this`, so reading does not depend on the handler staying
  // alive.
  return host::make_generator<std::string>([queue = queue_, bounded = bounded_](host::Yield<std::string> yield) -> host::Task<> {
    // A bounded handler's reader that stops ends the queue, so that nothing waits for it.
    struct EndsTheQueue {
      AsyncQueue<std::string>* queue;
      ~EndsTheQueue() {
        // Runs on a normal end and when the coroutine is destroyed midway. Without a bound the
        // pointer is null and the queue stays open for a later stream() call.
        if (queue) queue->close();
      }
    } const ends{bounded ? queue.get() : nullptr};
    while (auto text = co_await queue->pop()) co_await yield(std::move(*text));
  });
}

}  // namespace tavren_core
