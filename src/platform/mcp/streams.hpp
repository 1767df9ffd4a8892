// The two message streams a session runs on. A transport turns its wire into a ReadStream of
// JSON-RPC messages and a WriteStream that puts messages on the wire; sessions (client and
// server) see nothing else of the transport.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"

namespace mcp {

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // The next message; std::nullopt once the stream has ended. A stream that ended because the
  // transport failed rethrows that failure.
  virtual host::Task<std::optional<host::JsonObject>> receive() = 0;
};

// What a transport's send raises in place of a cancellation that came while a request waited for
// a reply its server had already dropped (its reply stream ended with nothing to resume from),
// and that might still have come on another stream: its text is why the request was lost. The
// transport cannot tell who cancelled; the session can. At the end of the request's own bound the
// request fails with it, while a caller's cancellation stays a cancellation.
class DroppedRequestError : public host::ConnectionError {
 public:
  using host::ConnectionError::ConnectionError;
};

class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Puts one message on the wire. Fails with the transport's error; the message is then lost.
  // A request whose reply the transport awaits in its exchange may fail with DroppedRequestError
  // when cancelled.
  virtual host::Task<void> send(host::JsonObject message) = 0;
  // No more messages will be sent.
  virtual void close() {}
};

// An unbounded queue of messages that a transport fills and a session drains.
class MessageQueue final : public ReadStream {
 public:
  // Ignored once the queue has finished.
  void push(host::JsonObject message);
  // Ends the stream after the queued messages; with an error, receive() rethrows it at the end.
  void finish(std::exception_ptr error = nullptr);
  bool finished() const noexcept { return finished_; }
  std::size_t size() const noexcept { return items_.size(); }

  host::Task<std::optional<host::JsonObject>> receive() override;
  // The first queued message when it is a reply (a result or an error), taken without waiting;
  // std::nullopt otherwise. Messages keep their order: a reply behind anything else stays.
  std::optional<host::JsonObject> take_reply();

 private:
  std::deque<host::JsonObject> items_;
  host::AsyncEvent ready_;
  bool finished_ = false;
  std::exception_ptr error_;
};

// Writes into a queue: the other end of an in-process connection.
class QueueWriter final : public WriteStream {
 public:
  explicit QueueWriter(std::shared_ptr<MessageQueue> target) : target_(std::move(target)) {}
  // McpError CONNECTION_CLOSED once the queue has finished.
  host::Task<void> send(host::JsonObject message) override;
  void close() override { target_->finish(); }

 private:
  std::shared_ptr<MessageQueue> target_;
};

// Both ends of an in-process connection: what the client writes the server reads, and back.
struct MemoryStreams {
  std::shared_ptr<ReadStream> client_read;
  std::shared_ptr<WriteStream> client_write;
  std::shared_ptr<ReadStream> server_read;
  std::shared_ptr<WriteStream> server_write;
};
MemoryStreams create_memory_streams();

}  // namespace mcp
