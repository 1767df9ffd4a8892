// The HTTP/1.1 server of the library: routes to handler coroutines, whole or streamed responses.
//
//   net::HttpServer server(executor);
//   server.add_route({"GET", "/tasks/{id}", [](net::ServerRequest& req) -> host::Task<net::ServerResponse> {
//     co_return net::ServerResponse::json({{"id", req.path_params.at("id")}});
//   }});
//   server.listen("127.0.0.1", 0);      // server.port() is then the port the system chose
//   ...
//   co_await server.stop();
//
// Every request runs its handler as a task of its own (host::create_task), so context variables
// set by one request are never seen by another. Connections are kept alive between requests, up
// to `max_connections` open at once. After a connection's last response the server half-closes it
// and reads what the client still sends, until the client closes or half a second has passed:
// closed with input unread, it would be reset, and the reset drops the end of that response.
//
// Routes: the list is read by every request, on any io thread, and is not guarded: add every
// route before listen(). After listen() a route may be added only on the constructor's executor,
// before that code first suspends or returns to the loop (no connection is accepted until then);
// the example servers do so to put the port chosen for port 0 into their agent card. Any later
// addition races with the requests being served. Options are fixed at construction.
//
// Threads: with io_threads > 0 requests are served on several threads at once; a route's handler
// may run on several threads at once, so what it shares must be safe for that. A connection, with the
// ServerRequest and ServerResponse of its request, belongs to the one thread that serves it. What
// the connections share (the set of them, their count, which of them are idle) is guarded by a
// mutex and atomics. The executor given to the constructor runs the accept loop and must be a loop
// run by one thread, or a strand; call listen(), stop() and the destructor there.
//
// Stopping is one ordered sequence, so that nothing a request started outlives what it uses:
//   1. stop() stops accepting and closes the connections that wait for a request; a request
//      already on its way (whole in the connection's buffer, say, or sent on a connection still
//      queued at the listener) gets a moment to arrive and is answered 503, not run, and so is
//      one whose head is in and whose body is still arriving (without waiting for the rest), and
//      one pipelined behind a request being handled or a stream, once that one is answered;
//   2. once every connection has heard of the stop and every handler of a request read before it
//      has begun, it runs every route's on_stop: the work that outlives requests (an agent's
//      runs, say) is ended there and finishes on its own loops, and the streams that carry it end
//      with their last events;
//   3. it ends the streams still open and lets running handlers finish, cancelling them after
//      shutdown_timeout (counted from the start of stop());
//   4. it cancels the tasks handlers left running on the io threads and joins those threads;
//   5. the destructor then destroys the routes (and the handlers' state they hold), and only then
//      the io threads' loops, to which that state may still post.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"
#include "net/sse.hpp"

namespace net {

struct ServerRequest {
  std::string method;
  std::string target;   // as sent: path and query (of one sent in absolute form, http://host/path?q, those)
  std::string path;     // percent-decoded
  Headers headers;
  std::string body;
  std::map<std::string, std::string> path_params;   // decoded
  std::map<std::string, std::string> query;         // decoded; a repeated key keeps its last value
  std::string remote_address;                       // the peer's IP address
  std::uint16_t remote_port = 0;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The body as JSON; host::ValueError when it is not.
  host::Json json() const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this stream, sent with chunked transfer coding, each piece written out
  // as soon as it is produced; `body` is then ignored.
  std::optional<host::AsyncGenerator<std::string>> chunked_body;

  // (Overloads rather than default arguments: see HttpClient.)
  static ServerResponse json(const host::Json& value, int status = 200);
  // "text/plain; charset=utf-8" unless another content type is given.
  static ServerResponse text(std::string text);
  static ServerResponse text(std::string text, int status);
  static ServerResponse text(std::string text, int status, std::string content_type);
  // A text/event-stream response, one event per chunk, with sse_stream_head() as its headers.
  static ServerResponse sse(host::AsyncGenerator<SseEvent> events);
  // The same response from events already in wire form (format_sse_event's text, one chunk per
  // event): a producer that writes its events' text itself saves a stream stage per event.
  static ServerResponse sse_text(host::AsyncGenerator<std::string> wire_events);
  // A chunked response, "application/octet-stream" unless another content type is given.
  static ServerResponse stream(host::AsyncGenerator<std::string> chunks);
  static ServerResponse stream(host::AsyncGenerator<std::string> chunks, std::string content_type);
};

// The headers of a text/event-stream response.
Headers sse_stream_head();

// Called on the thread that serves the connection: with io threads, on several threads at once.
using Handler = std::function<host::Task<ServerResponse>(ServerRequest&)>;

// `path` is matched segment by segment; a segment "{name}" matches any one non-empty segment and
// stores it in path_params["name"]. A path that matches no route answers 404, a path that matches
// with another method 405. A GET route answers HEAD as well (unless a HEAD route of its own does):
// its handler runs, with method "HEAD", and the response goes out without its body (a streamed one
// with its head alone, the stream not run). A GET route that declares a `stream_head` answers
// HEAD with that head instead, and its handler does not run.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
  // Run once by stop(), on the server's executor, after the server has stopped accepting and
  // before it ends the streams still open: ends the work the handler started that outlives its
  // requests, and returns once that work has finished, so that the streams reporting it can end
  // with their last events. Bounded by shutdown_timeout; an error is logged. Optional.
  std::function<host::Task<void>()> on_stop;
  // For a GET route whose handler starts what only the end of its stream undoes (a session it
  // opens, the one stream of a session that it claims): the head of that stream, which HEAD is
  // answered with (200, no length) without running the handler. A HEAD is thus never left holding
  // what a stream that never runs would have let go.
  std::optional<Headers> stream_head;
};

struct ServerOptions {
  std::size_t max_header_bytes = 16 * 1024;          // larger heads answer 431
  std::size_t max_body_bytes = 16 * 1024 * 1024;     // larger bodies answer 413
  // Seconds to receive a whole request, and to wait idle between them; 0 or less: no bound, an
  // idle connection is kept for as long as its client keeps it.
  double request_timeout = 60.0;
  // Seconds stop() lets the routes' on_stop and running handlers finish before cancelling them;
  // 0 or less: no bound, the stop waits for them however long they run.
  double shutdown_timeout = 5.0;
  // 0: everything runs on the executor given to the constructor. N > 0: the server runs N threads
  // of its own and spreads connections over them; handlers then run on those threads.
  unsigned io_threads = 0;
  // Connections open at once, over all io threads. At the bound, a client that connects has the
  // connection that has been idle longest closed for it: a keep-alive one that was answered and
  // waits for its next request, of which nothing has arrived; one whose request head has not all
  // arrived `request_grace` after it began (a new connection's from its start, silent or not; a
  // kept-alive one's from when the first bytes of its next head were seen): a client gets that
  // long to send a head; or one whose request body has gone `request_grace` without a byte, or
  // has come at less than 1 KiB a second on average since its head (judged from `request_grace`
  // after the head on: a body trickled in just often enough is held no longer than one that
  // stops). With none idle the client is not accepted until a connection closes or goes idle. When accepting
  // fails for lack of descriptors, idle connections are closed the same way. 0: three quarters of
  // the process's descriptor limit (RLIMIT_NOFILE) at listen().
  std::size_t max_connections = 0;
  // Seconds; see max_connections.
  double request_grace = 1.0;
};

class HttpServer {
 public:
  explicit HttpServer(host::Executor executor);
  HttpServer(host::Executor executor, ServerOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener and every connection at once (prefer co_await stop() first), stops the io
  // threads, then destroys the routes, then the io threads' loops. Destroy the server on its
  // executor's thread, or once that executor's loop has ended.
  ~HttpServer();

  // Routes are matched in the order they were added.
  void add_route(Route route);
  void add_routes(std::vector<Route> routes);

  // Binds and starts accepting. Port 0 lets the system choose; port() tells which.
  // Throws host::OSError when the address cannot be bound.
  // `host` is an IP address, or "localhost" for 127.0.0.1.
  void listen(std::string host = "127.0.0.1", std::uint16_t port = 0);
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Stops accepting, closes idle connections, runs the routes' on_stop, ends the streams still
  // open (their generators are closed and the chunked body terminated), lets running handlers
  // finish within shutdown_timeout, returns when every connection has closed and the io threads
  // have ended (steps 1 to 4 above).
  host::Task<void> stop();

  class Impl;
  struct IoPool;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<IoPool> io_pool_;
};

}  // namespace net
