// The asynchronous HTTP/1.1 client of the library: http and https, whole or streamed bodies.
//
//   net::HttpClient client;
//   net::Response r = co_await client.get("http://127.0.0.1:8080/x");
//   net::Request post{.method = "POST", .url = url, .body = text};   // named: see README.md on
//   auto stream = co_await client.open_stream(std::move(post));     // g++ 12 and co_await
//   auto events = stream.sse_events();
//   while (auto event = co_await events.next()) use(*event);
//
// Connections are kept alive and shared through the loop's ConnectionPool (connection_pool.hpp):
// one returns to the pool once its response was read to the end; a response dropped unread, or a
// request cancelled mid-way, closes its connection. A request whose options are not `pooled` opens
// a connection of its own and closes it at its end. A request whose pooled connection turns out
// closed by the peer is sent once more on a new connection where it cannot have been carried out
// twice: its write failed, or it is idempotent (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) and no
// byte of the response had arrived. A POST written whole fails with the connection's error
// instead, as the peer may have acted on it; nothing else is retried. Failures:
// host::ConnectionError (refused, reset, TLS, malformed response, peer closed mid-body),
// host::TimeoutError, TooManyRedirects, host::ValueError (bad URL); HttpStatusError only from
// raise_for_status. The connection errors and time-outs of an exchange are ConnectionFailure and
// TimeoutFailure, which tell what became of the request (failure_kind()), for callers that decide
// whether to send it again. Cancelling the awaiting task surfaces as host::CancelledError.
//
// Threads: an HttpClient holds nothing but its defaults, which do not change, so one client may be
// shared by tasks on several threads and loops at once; each request uses the pool of the loop it
// runs on. A StreamedResponse (with the generators taken from it) belongs to the loop it was
// opened on. The URL last parsed is cached per thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"
#include "net/sse.hpp"

namespace net {

namespace detail {
class ClientStream;
}

// What became of a request that failed, as far as the client could see: whether the server can
// have heard it, and whether any of its answer came.
enum class FailureKind {
  connect_failed,       // no connection opened: refused, unreachable, a name that does not resolve
  connect_timed_out,    // no connection opened within the connect time-out
  no_free_connection,   // the pool had no room for the request within its time-out
  setup_failed,         // connected, but the proxy's tunnel or the TLS handshake failed
  cut_before_response,  // the connection ended, closed or reset, before any byte of the response
  cut_mid_response,     // it ended with the response begun, head or body
  send_timed_out,       // the request was not written whole in time: the server may have part of it
  timed_out,            // the request went out; its response, or the rest of it, did not come in time
  bad_response,         // what came back is not a response this client reads
  closed,               // the response stream was closed by its reader
};
std::string_view to_string(FailureKind kind) noexcept;

// A request's connection error, and what became of the request.
class ConnectionFailure final : public host::ConnectionError {
 public:
  ConnectionFailure(FailureKind kind, std::string message)
      : host::ConnectionError(std::move(message)), kind_(kind) {}
  FailureKind failure_kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// A request's time-out, and what became of the request.
class TimeoutFailure final : public host::TimeoutError {
 public:
  TimeoutFailure(FailureKind kind, std::string message) : host::TimeoutError(std::move(message)), kind_(kind) {}
  FailureKind failure_kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// The kind of a failure the client raised; none for any other error.
std::optional<FailureKind> failure_kind(const std::exception& error) noexcept;

// A response whose status and headers have been read and whose body has not. The body can be
// consumed once, through one of the readers. Dropping the response and every generator taken from
// it closes the connection at once, unread body or not.
class StreamedResponse {
 public:
  explicit StreamedResponse(std::shared_ptr<detail::ClientStream> stream);
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  const std::string& url() const;
  bool ok() const { return status() >= 200 && status() < 300; }

  // Body bytes as they arrive (transfer coding removed).
  host::AsyncGenerator<std::string> chunks();
  // Text lines (LF, CRLF or CR ends a line); a last line without a line break is included.
  host::AsyncGenerator<std::string> lines();
  // One JSON value per non-blank line; a line that is not JSON raises host::ValueError.
  host::AsyncGenerator<host::Json> ndjson();
  // Events of a text/event-stream body.
  host::AsyncGenerator<SseEvent> sse_events();
  host::Task<std::string> read_all();
  // The next piece of the body as it arrives (transfer coding removed); std::nullopt at its end.
  // What the readers above are built on, for callers that parse the body themselves.
  host::Task<std::optional<std::string>> next_chunk();
  // Every wait for body bytes from now on ends within `seconds` from now at the latest, besides
  // the request's own bound on each wait; past it the read fails with TimeoutFailure. For a
  // reader that bounds a wait spanning several reads (the next event of a stream, which
  // keep-alive comments do not bring), set before each such wait. Zero or less: no such bound.
  void bound_body_reads(double seconds);
  // True once the body has been read to its end: a reader that wants nothing more of the response
  // may then drop it without closing the connection, which has gone back to the pool.
  bool complete() const;
  // Reads the rest of the body and throws HttpStatusError (with that body) unless the status is 2xx.
  host::Task<void> raise_for_status();
  // Closes the connection now; readers then end with host::ConnectionError.
  void close();
  // For a stream that stays open as long as its peer has things to send (a server's own event
  // stream): its connection stops counting against the pool's bounds, so that it holds no room
  // the pool's other requests wait for, and is closed at the end rather than kept.
  void leave_pool();

 private:
  std::shared_ptr<detail::ClientStream> stream_;
};

// Overloads stand in for default arguments throughout: g++ 12 miscompiles a defaulted class-type
// argument inside a co_await expression (it relocates the temporary bitwise), and calls such as
// `co_await HttpClient().get(url)` are the usual way to use this class.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(RequestOptions defaults);

  // Sends the request and reads the whole response. Request::options, when set, replaces the
  // client's defaults for this request.
  host::Task<Response> request(Request req);
  host::Task<Response> get(std::string url);
  host::Task<Response> get(std::string url, Headers headers);
  // POSTs `body` as compact JSON with "Content-Type: application/json".
  host::Task<Response> post_json(std::string url, const host::Json& body);
  host::Task<Response> post_json(std::string url, const host::Json& body, Headers headers);
  // Sends the request and returns once the response head is read (after any redirects).
  host::Task<StreamedResponse> open_stream(Request req);

  const RequestOptions& defaults() const { return defaults_; }

 private:
  RequestOptions defaults_;
};

}  // namespace net
