/*
 * An in-process message queue and the writer that feeds it; two such pairs, joined crosswise, make
 * a client-server connection with no wire. A push or a finish sets an event that wakes a waiting
 * receive. Finishing is one-way: what is already queued still drains, and only then does the end
 * or its error show.
 */
#include "platform/mcp/streams.hpp"

#include "platform/mcp/protocol.hpp"

namespace mcp {

void MessageQueue::push(host::JsonObject message) {
  if (finished_) return;
  items_.push_back(std::move(message));
  ready_.set();
}

void MessageQueue::finish(std::exception_ptr error) {
  if (finished_) return;
  finished_ = true;
  error_ = std::move(error);
  ready_.set();
}

host::Task<std::optional<host::JsonObject>> MessageQueue::receive() {
  while (items_.empty() && !finished_) {
    // The event stays set after its message is taken, so without this clear the wait would return
    // at once and the loop would spin.
    ready_.clear();
    co_await ready_.wait();
  }
  if (!items_.empty()) {
    host::JsonObject message = std::move(items_.front());
    items_.pop_front();
    co_return message;
  }
  // The error is kept, so a later call rethrows it too.
  if (error_) std::rethrow_exception(error_);
  co_return std::nullopt;
}

std::optional<host::JsonObject> MessageQueue::take_reply() {
  if (items_.empty()) return std::nullopt;
  const MessageKind kind = message_kind(items_.front());
  if (kind != MessageKind::Response && kind != MessageKind::Error) return std::nullopt;
  host::JsonObject message = std::move(items_.front());
  items_.pop_front();
  return message;
}

host::Task<void> QueueWriter::send(host::JsonObject message) {
  if (target_->finished()) throw McpError(ErrorCode::CONNECTION_CLOSED, "Connection closed");
  target_->push(std::move(message));
  co_return;
}

MemoryStreams create_memory_streams() {
  auto to_server = std::make_shared<MessageQueue>();
  auto to_client = std::make_shared<MessageQueue>();
  return MemoryStreams{to_client, std::make_shared<QueueWriter>(to_server), to_server,
                       std::make_shared<QueueWriter>(to_client)};
}

}  // namespace mcp
