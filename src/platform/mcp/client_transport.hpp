// The client end of one connection to an MCP server, opened by enter() and closed by exit(),
// both from the same task. What a session needs of it is the pair of streams; what its owner
// needs besides is to learn when the connection has broken underneath (the server's stream
// ended, its process exited, its HTTP session expired) so that it can connect again.
#pragma once

#include <functional>
#include <memory>

#include "host/task.hpp"
#include "platform/mcp/streams.hpp"

namespace mcp {

struct TransportStreams {
  std::shared_ptr<ReadStream> read;
  std::shared_ptr<WriteStream> write;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;

  // Opens the connection. Failures: host::ConnectionError (or the transport's own error kind).
  virtual host::Task<TransportStreams> enter() = 0;
  // Closes it; never fails for an ordinary reason. Safe without a successful enter().
  virtual host::Task<void> exit() = 0;

  bool is_lost() const noexcept { return state_->lost; }
  // Runs `callback` once when the connection breaks (at once when it has already).
  void on_lost(std::function<void()> callback) {
    if (state_->lost) {
      if (callback) callback();
      return;
    }
    state_->callback = std::move(callback);
  }

 protected:
  void mark_lost() { state_->mark(); }
  // A marker for the transport's streams and tasks to call; it stays safe to call after the
  // transport itself is gone.
  std::function<void()> lost_marker() const {
    return [state = state_] { state->mark(); };
  }

 private:
  struct LostState {
    bool lost = false;
    std::function<void()> callback;
    void mark() {
      if (lost) return;
      lost = true;
      if (auto fn = std::move(callback)) fn();
    }
  };
  std::shared_ptr<LostState> state_ = std::make_shared<LostState>();
};

}  // namespace mcp
