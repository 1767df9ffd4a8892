#include "platform/tavren_core/stream_event_handler.hpp"

namespace tavren_core {

StreamEventHandler::StreamEventHandler(std::string name)
    : EventHandler(std::move(name)), queue_(std::make_shared<AsyncQueue<std::string>>()) {}

host::Task<> StreamEventHandler::handle(const Event& event) {
  queue_->push(host::to_json_text(event.to_json()));
  co_return;
}

host::Task<> StreamEventHandler::close() {
  queue_->close();
  co_return;
}

host::AsyncGenerator<std::string> StreamEventHandler::stream() {
  return host::make_generator<std::string>([queue = queue_](host::Yield<std::string> yield) -> host::Task<> {
    while (auto text = co_await queue->pop()) co_await yield(std::move(*text));
  });
}

}  // namespace tavren_core
