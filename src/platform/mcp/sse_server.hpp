// The server end of the SSE transport: GET on the stream path opens a session whose first event
// ("endpoint") names the URL the client POSTs its messages to; replies travel on the stream.
//
// Stopping: the server's stop() (through the stream route's on_stop) lets the requests it has
// accepted (answered 202), started or not, finish within the server's shutdown_timeout, then ends
// every session once its stream has carried their replies; close() ends them at once.
//
// Threads: a server and its routes belong to one loop: serve them on a server without io threads
// of its own (as FastMCP::run_http does).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/mcp/server_session.hpp"

namespace net {
struct Route;
}

namespace mcp {

struct SseServerOptions {
  std::string sse_path = "/sse";
  std::string message_path = "/messages/";
};

class SseServer {
 public:
  // `handler` must outlive the server and every route taken from it.
  explicit SseServer(RequestHandler& handler, SseServerOptions options = {});
  ~SseServer();
  SseServer(const SseServer&) = delete;
  SseServer& operator=(const SseServer&) = delete;

  std::vector<net::Route> routes();
  // Ends every open session; their streams end with them.
  void close();
  std::size_t session_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mcp
