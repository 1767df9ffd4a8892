// The server end of the streamable-HTTP transport on one path: POST carries client messages
// (replies come back as JSON or as an event stream), GET opens the stream for messages the server
// starts, DELETE ends the session. Sessions are named by the Mcp-Session-Id header that the
// reply to "initialize" hands out. A session idle too long is closed, and their number is
// bounded (see the options).
//
// Stopping: the server's stop() (through the POST route's on_stop) lets the POSTs being answered
// finish within the server's shutdown_timeout, then ends every session; close() ends them at once.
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

struct StreamableHttpServerOptions {
  std::string path = "/mcp";
  // Replies to a POST as one JSON body instead of an event stream.
  bool json_response = false;
  // Origins accepted besides the loopback ones ("http://localhost:*" and the like): browsers send
  // Origin, and a page from elsewhere must not reach a local server (DNS rebinding).
  std::vector<std::string> allowed_origins;
  // Seconds a session may sit idle (no call being answered, no stream of its own open) before it
  // is closed; a request with its id is then answered as for any unknown session (404).
  double session_idle_timeout = 600.0;
  // Sessions open at once. At the bound a new session takes the place of the one idle longest,
  // provided it has been idle at least `eviction_idle_floor` seconds; otherwise (or with none
  // idle) the new one is refused (503). Without the floor a flood of handshakes would push out a
  // client that merely paused between two calls.
  std::size_t max_sessions = 10000;
  double eviction_idle_floor = 60.0;
  // Seconds between the comment lines written on a GET stream that has nothing else to carry:
  // only a write finds out that its peer has vanished, and a failed one ends the stream and lets
  // its session go idle. 0: none.
  double sse_ping_interval = 15.0;
};

class StreamableHttpServer {
 public:
  // `handler` must outlive the server and every route taken from it.
  explicit StreamableHttpServer(RequestHandler& handler, StreamableHttpServerOptions options = {});
  ~StreamableHttpServer();
  StreamableHttpServer(const StreamableHttpServer&) = delete;
  StreamableHttpServer& operator=(const StreamableHttpServer&) = delete;

  std::vector<net::Route> routes();
  // Ends every session.
  void close();
  std::size_t session_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mcp
