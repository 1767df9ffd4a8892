#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_set>
#include <utility>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "host/loop_tasks.hpp"
#include "host/sync.hpp"
#include "host/threads.hpp"
#include "net/close_on_exec_sockets.hpp"
#include "net/route_pattern.hpp"
#include "net/url.hpp"
#include "net/wire_checks.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Waits of the accept loop: after an accept error; the first and the longest back-off when the
// process is out of descriptors; how often the bound is looked at again while nothing closes.
constexpr std::chrono::milliseconds kAcceptErrorPause{50};
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};
constexpr std::chrono::milliseconds kRoomRecheck{1000};
// At a stop, how long a request already on its way has to arrive whole, to be answered 503
// rather than have its connection closed under it.
constexpr std::chrono::milliseconds kStopArrivalGrace{1000};
// At the connection bound, a request body that has come more slowly than this on average since
// its head counts as idle (see ServerOptions::max_connections): far below the slowest link a
// client uploads over, far above a trickle meant to hold a slot.
constexpr double kSlowestBodyBytesPerSecond = 1024;

host::Logger& http_server_logger() {
  static host::Logger& instance = host::get_logger("net.http_server");
  return instance;
}

// A time as Session::idle_since() gives it: clock ticks, > 0.
std::int64_t idle_ticks(std::chrono::steady_clock::time_point time) {
  return std::max<std::int64_t>(1, time.time_since_epoch().count());
}

std::chrono::steady_clock::duration timer_duration(double seconds) {
  if (!(seconds > 0) || seconds > 1e9) return std::chrono::hours(24 * 365);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The bound on open connections when none is given: room is left for the process's other
// descriptors (its own client connections, files).
std::size_t default_max_connections() {
  constexpr std::size_t kWithoutLimit = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kWithoutLimit;
  const auto soft = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, kWithoutLimit));
  return std::max<std::size_t>(1, soft - soft / 4);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::error_code(EMFILE, boost::system::system_category()) ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category()) ||
         ec == boost::system::error_code(ENOBUFS, boost::system::system_category()) ||
         ec == boost::system::error_code(ENOMEM, boost::system::system_category());
}

ServerResponse plain_error(int status, std::string text) {
  ServerResponse response = ServerResponse::text(std::move(text), status);
  return response;
}

host::Task<> sse_chunks(host::AsyncGenerator<SseEvent> events, host::Yield<std::string> yield) {
  while (auto event = co_await events.next()) co_await yield(format_sse_event(*event));
}

}  // namespace

host::Json ServerRequest::json() const {
  try {
    return host::parse_json(body);  // the library's one depth bound, as every other reader
  } catch (const host::ValueError& e) {
    throw host::ValueError(std::string("Request body is not JSON: ") + e.what());
  }
}

ServerResponse ServerResponse::json(const host::Json& value, int status) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = host::to_json_text(value);  // a non-finite number as null: valid JSON for any client
  return response;
}

ServerResponse ServerResponse::text(std::string text) { return ServerResponse::text(std::move(text), 200); }

ServerResponse ServerResponse::text(std::string text, int status) {
  return ServerResponse::text(std::move(text), status, "text/plain; charset=utf-8");
}

ServerResponse ServerResponse::text(std::string text, int status, std::string content_type) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(text);
  return response;
}

ServerResponse ServerResponse::sse(host::AsyncGenerator<SseEvent> events) {
  return ServerResponse::sse_text(host::make_generator<std::string>(
      [events = std::make_shared<host::AsyncGenerator<SseEvent>>(std::move(events))](
          host::Yield<std::string> yield) mutable { return sse_chunks(std::move(*events), std::move(yield)); }));
}

Headers sse_stream_head() {
  return {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
}

ServerResponse ServerResponse::sse_text(host::AsyncGenerator<std::string> wire_events) {
  ServerResponse response;
  response.headers = sse_stream_head();
  response.chunked_body = std::move(wire_events);
  return response;
}

ServerResponse ServerResponse::stream(host::AsyncGenerator<std::string> chunks) {
  return ServerResponse::stream(std::move(chunks), "application/octet-stream");
}

ServerResponse ServerResponse::stream(host::AsyncGenerator<std::string> chunks, std::string content_type) {
  ServerResponse response;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.chunked_body = std::move(chunks);
  return response;
}

// ---------------------------------------------------------------------------------------------

class Session;

enum class StreamEnd { finished, failed, peer_gone, stopped };

// How a stream's pieces ran out, with any failure as a value: the parallel wait on the pump and
// the watcher must not see the pump fail, or it would keep waiting for the watcher.
struct PumpOutcome {
  StreamEnd end = StreamEnd::finished;
  std::exception_ptr error;
};

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(host::Executor executor, ServerOptions options)
      : executor(std::move(executor)), options(options),
        grace(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.request_grace > 0 ? std::min(options.request_grace, 1e9) : 0.0))),
        room_timer(this->executor) {}

  struct CompiledRoute {
    RoutePattern pattern;
    Route route;
  };

  host::Executor executor;
  ServerOptions options;
  // How long a request head may take to arrive, or its body go without a byte, before its
  // connection counts as idle, to be closed for room like a kept-alive one that waits: a new
  // connection's head from its start (a client has that long to send its first request), a
  // kept-alive one's from when its first bytes were seen, a body from its last bytes (and one
  // that comes too slowly from its head, see kSlowestBodyBytesPerSecond).
  std::chrono::steady_clock::duration grace;
  std::vector<CompiledRoute> routes;
  std::optional<tcp::acceptor> acceptor;
  std::string host;
  std::uint16_t port = 0;
  std::vector<host::Executor> io_executors;   // empty: everything on `executor`
  std::atomic<std::size_t> next_io{0};
  std::size_t max_connections = 1;   // in force from listen()

  std::mutex mutex;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  int participants = 0;    // sessions and the accept loop
  bool stopping = false;
  bool stop_hooks_run = false;
  std::shared_ptr<asio::steady_timer> closed_signal;

  // Sessions begun and not yet ended, on every io thread.
  std::atomic<std::size_t> open_connections{0};
  // Set while the accept loop waits for a connection to close or to become idle; only then is it
  // woken for one.
  std::atomic<bool> waiting_for_room{false};
  // Connections asked to close for room that have not yet closed or declined.
  std::atomic<int> closes_pending{0};
  // The accept loop's waits (on `executor`): a closing connection, stop() or the destructor
  // cancels them.
  asio::steady_timer room_timer;

  host::Task<void> accept_loop();
  // Returns once the bound leaves room for one more connection; false when the server stops.
  host::Task<bool> wait_below_bound();
  // Has the connection idle longest closed (unless `only_at_bound` and the bound is no longer
  // reached) and waits until a connection closes or `limit` passes.
  host::Task<void> make_room(std::chrono::steady_clock::duration limit, bool only_at_bound);
  // Asks the connection idle longest to close; false when none is idle. Then `next_idle`, when
  // given, is when the first connection whose head is still in its grace will count as idle (0:
  // none is).
  bool close_oldest_idle(std::int64_t* next_idle = nullptr);
  void wake_accept_loop();
  // A connection began to wait for a request (from its own thread).
  void became_idle();
  bool stopped_accepting();
  // At a stop, before the listener closes: the clients still queued there are accepted, so that
  // those that have sent a request get their 503 instead of a reset (past the connection bound:
  // each leaves within the stop's short read). Stops at the first failure (an empty queue).
  void take_queued_clients();
  void begin(std::shared_ptr<Session> session);
  void ended(const std::shared_ptr<Session>& session, bool closed_for_room);
  void participant_left();
  std::vector<std::shared_ptr<Session>> snapshot();
  bool all_closed();
  // Runs every route's on_stop at once, until they have all returned or `deadline` has passed.
  host::Task<void> run_stop_hooks(std::chrono::steady_clock::time_point deadline);
  // One route's, its error logged.
  static host::Task<void> run_stop_hook(const Route& route);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), executor_(socket.get_executor()), stream_(std::move(socket)),
        stop_timer_(executor_) {
    stop_timer_.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_address_ = remote.address().to_string();
      remote_port_ = remote.port();
    }
  }

  const host::Executor& executor() const { return executor_; }
  host::Task<void> run();
  // The server is stopping (on the session's executor): a connection waiting for a request
  // closes now, unless a request is on its way there, which is answered 503; any other closes
  // once its response is out. A stream goes on until end_stream().
  void begin_stop();
  // Ends the open stream, if any, as cleanly as it can be ended (on the session's executor).
  void end_stream();
  // Ends it now: the running handler is cancelled and the socket closed.
  void force_close();
  // A request was dispatched and its handler has not yet run up to its first wait (any thread).
  bool handler_starting() const { return handler_starting_->load(); }

  // Since when the connection has counted as idle while it waits for a request head (clock ticks,
  // > 0): a kept-alive one of which nothing has arrived from its answer on; a new one, or one whose
  // head is on its way, from the end of the head's grace (a time still to come while in it); 0
  // while it is busy. Read from any thread.
  std::int64_t idle_since() const { return idle_since_.load(); }
  // Marks the connection, idle since `since`, as the one to close (any thread); false when it has
  // moved on.
  bool claim_idle(std::int64_t since) { return idle_since_.compare_exchange_strong(since, kClaimed); }
  // Closes a claimed connection that is still idle: it waits for a head of which nothing has
  // arrived, or whose grace is over (on the session's executor). Otherwise the accept loop is told
  // to look again; a head first seen on its way here has its grace from now.
  void close_if_idle();

 private:
  enum class Phase { reading, handling, streaming, writing };

  host::Task<bool> serve_one(beast::flat_buffer& buffer);
  void reset_request();
  host::Task<ServerResponse> dispatch(ServerRequest& request);
  // The response with `content_length` as its length (none: chunked, for the head of a stream
  // answered to HEAD), its body left out for HEAD.
  host::Task<bool> write_whole(ServerResponse& response, bool keep_alive, std::optional<std::size_t> content_length);
  host::Task<bool> write_stream(ServerResponse& response, bool keep_alive);
  host::Task<bool> wait_stop_or_peer_gone();
  host::Task<PumpOutcome> pump_stream(host::AsyncGenerator<std::string>& generator);
  // Has what is pending written once the loop has run what is ready now.
  void flush_soon();
  void write_pending();
  // Until less than a backlog's worth is pending (or, with `all`, until everything is written),
  // or a write has failed.
  host::Task<void> wait_output(bool all);
  // Answers with a status of the server's own, the connection's last response.
  host::Task<void> reply_error(int status, std::string text);
  // Ends a connection whose last response is out (see last_response_out_).
  host::Task<void> linger();
  void close_socket();
  // Bytes of a request have reached the socket, not yet read.
  bool input_waiting();
  // From when the body being read counts as idle, `waiting` more bytes of it counted in: a grace
  // after its last bytes, or once it has come too slowly on average since its head.
  std::chrono::steady_clock::time_point body_idle_from(std::size_t waiting) const;
  // Bytes of a next request are in `buffer` or have reached the socket.
  bool request_on_its_way(const beast::flat_buffer& buffer);

  static constexpr std::int64_t kClaimed = -1;

  std::shared_ptr<HttpServer::Impl> server_;
  host::Executor executor_;
  beast::tcp_stream stream_;
  beast::flat_buffer* buffer_ = nullptr;
  asio::steady_timer stop_timer_;
  std::optional<host::TaskHandle<ServerResponse>> handler_;
  // Kept from one request of the connection to the next, so that their storage is reused: a
  // handler is done with the request once its response has been written.
  ServerRequest request_;
  std::string head_;   // the response head being written
  // A stream's output. Its pieces, framed as chunks, gather in out_pending_ until the loop has
  // run what was ready, or while the write before them is on the wire: pieces ready together go
  // out in one write. out_writing_ holds the bytes on the wire. Both keep their storage from one
  // write to the next.
  std::string out_pending_;
  std::string out_writing_;
  bool out_busy_ = false;          // a write is posted or on the wire
  bool out_failed_ = false;        // a write failed: the stream's framing is broken
  bool out_ended_ = false;         // the last chunk is pending or written
  host::AsyncEvent out_progress_;  // set whenever a write ends
  std::string remote_address_;
  std::uint16_t remote_port_ = 0;
  Phase phase_ = Phase::reading;
  bool stop_requested_ = false;
  bool end_streams_ = false;
  bool closed_ = false;
  bool closed_for_room_ = false;
  bool kept_alive_ = false;   // a request was answered and the connection kept open
  // The connection's last response was written: its close lingers.
  bool last_response_out_ = false;
  // Since when the head being read has been known to be on its way (its grace counts from then);
  // unset while a kept-alive connection has seen nothing of it.
  std::optional<std::chrono::steady_clock::time_point> head_begun_;
  // While the body of a request is read: when it began (its head was in), when its last bytes
  // came, and how many have come.
  bool reading_body_ = false;
  std::chrono::steady_clock::time_point body_began_;
  std::chrono::steady_clock::time_point body_progress_;
  std::size_t body_bytes_ = 0;
  // Written on the session's thread as requests begin and arrive, claimed by the accept loop.
  std::atomic<std::int64_t> idle_since_{0};
  // From the dispatch of a request until its handler has begun (see handler_starting()).
  std::shared_ptr<std::atomic<bool>> handler_starting_ = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Parses a request straight into a ServerRequest: no field container in between, nothing
// copied once the head is read.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(ServerRequest& request) : request_(request) {}
  bool expects_continue() const noexcept { return expects_continue_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (field == http::field::expect && iequals(value, "100-continue")) expects_continue_ = true;
    request_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  // The length was checked against the body limit before this is called.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ServerRequest& request_;
  bool expects_continue_ = false;
};

// Answers that carry no body (and so no length either).
bool has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

// Appends a response head to `out`. The framing headers (Content-Length, Transfer-Encoding,
// Connection) are the server's: the handler's own are left out. host::ValueError for a status
// outside 100..999 or a header that is not fit for the wire; `out` is then unchanged.
void append_head(std::string& out, int status, const Headers& headers, bool keep_alive,
                 std::optional<std::size_t> content_length) {
  if (status < 100 || status > 999) throw host::ValueError("Invalid response status " + std::to_string(status));
  const std::size_t start = out.size();
  try {
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : headers) {
      check_header(name, value);
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  } catch (...) {
    out.resize(start);
    throw;
  }
  if (!keep_alive) out += "Connection: close\r\n";
  if (!content_length) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!has_no_body(status)) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  }
  out += "\r\n";
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Pieces pending beyond this wait for the write on the wire: a peer that reads slowly holds up
// the stream's producer instead of filling the server's memory.
constexpr std::size_t kStreamBacklog = 64 * 1024;
// A buffer grown past this for one large response is not kept for the connection's lifetime.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

void release_large(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

// The line that opens a chunk of `bytes` bytes: its size in hex, CRLF.
std::string_view chunk_head(std::size_t bytes, char (&room)[sizeof(std::size_t) * 2 + 2]) {
  char* end = std::to_chars(room, room + sizeof room - 2, bytes, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(room, static_cast<std::size_t>(end - room));
}

// `piece` (not empty) framed as one chunk of the chunked transfer coding.
void append_chunk(std::string& out, std::string_view piece) {
  char room[sizeof(std::size_t) * 2 + 2];
  const std::string_view head = chunk_head(piece.size(), room);
  // The room for the whole chunk at once: a long piece would outgrow a room of its own size by
  // the chunk's last line, and the string double.
  out.reserve(out.size() + head.size() + piece.size() + 2);
  out += head;
  out += piece;
  out += "\r\n";
}

// Frames `piece` (not empty) as one chunk where it lies, behind what `out` holds, and makes it
// `out`, when the piece's string has the room for both; false otherwise.
bool frame_chunk_in_place(std::string& out, std::string& piece) {
  char room[sizeof(std::size_t) * 2 + 2];
  const std::string_view head = chunk_head(piece.size(), room);
  if (piece.capacity() - piece.size() < out.size() + head.size() + 2) return false;
  out += head;
  piece.insert(0, out);
  piece += "\r\n";
  out.swap(piece);
  return true;
}

// A target in absolute form ("http://host:port/path?query", which a client may send to any
// server) as its path and query ("/" for none); any other target as it is. False for one that
// names no host or carries user info ("http:///", "http://user@host/"): no such URL is valid,
// and user info in it is a credential someone meant for elsewhere.
bool to_origin_form(std::string& target) {
  if (target.empty() || target.front() == '/') return true;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string::npos) return true;
  const std::string_view scheme(target.data(), scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return true;
  const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
  const std::string_view authority = std::string_view(target).substr(
      scheme_end + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
  if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos) return false;
  std::string origin = path_start == std::string::npos || target[path_start] == '?' ? "/" : "";
  if (path_start != std::string::npos) origin.append(target, path_start);
  target = std::move(origin);
  return true;
}

host::Task<ServerResponse> run_handler(const Handler& handler, ServerRequest& request,
                                       std::shared_ptr<std::atomic<bool>> starting) {
  // Cleared once the handler has run up to its first wait (a post runs after that): by then it
  // has handed its work to whatever the routes' on_stop ends.
  // (The executor is named first: g++ 12 destroys the temporaries of a full expression holding a
  // co_await twice.)
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [starting] { starting->store(false); });
  try {
    co_return co_await handler(request);
  } catch (...) {
    // Whatever the handler threw, a std::exception or not (a cancellation goes on as it is).
    const std::string message = host::current_error_message();
    http_server_logger().error(host::LogOptions{.exc_info = std::current_exception()}, "Exception in handler of {} {}: {}",
                               request.method, request.path, message);
  }
  co_return plain_error(500, "Internal Server Error");
}

}  // namespace

host::Task<void> Session::run() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  buffer_ = &buffer;
  try {
    while (co_await serve_one(buffer)) kept_alive_ = true;
  } catch (const host::CancelledError&) {
  } catch (...) {
    // Released whatever ended it: the server's count and its stop wait for this connection.
    http_server_logger().error("Connection from {} failed: {}", remote_address_, host::describe(std::current_exception()));
  }
  if (last_response_out_ && !closed_) co_await linger();
  close_socket();
  // (A stop's wait for a request on its way would otherwise hold the loop up.)
  stop_timer_.cancel();
  buffer_ = nullptr;
  handler_.reset();
  server_->ended(self, closed_for_room_);
}

void Session::reset_request() {
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.headers.clear();
  release_large(request_.body);
  request_.body.clear();
  request_.path_params.clear();
  request_.query.clear();
}

host::Task<bool> Session::serve_one(beast::flat_buffer& buffer) {
  const ServerOptions& options = server_->options;
  phase_ = Phase::reading;
  reset_request();
  ServerRequest& request = request_;
  RequestParser parser(request);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(options.max_body_bytes);
  const auto now = std::chrono::steady_clock::now();
  // A stopping server reads no new request; one already on its way gets a moment to arrive, to
  // be answered 503 rather than have its connection closed under it.
  if (stop_requested_ && !request_on_its_way(buffer)) co_return false;
  stream_.expires_at(stop_requested_ ? now + kStopArrivalGrace : now + timer_duration(options.request_timeout));
  // A kept-alive connection is idle until the next head is in (one that trickles in is checked for
  // when the claim comes); an accept loop waiting for a connection to close can have it closed
  // now. A new connection, or one with part of its next head already read, only once the head's
  // grace is over: its client may be about to send the rest, and would have its request fail on
  // a closed connection; but one that stays silent, or sends a byte and stops, must not keep a
  // new client out either.
  if (buffer.size() == 0 && kept_alive_) {
    head_begun_.reset();
    idle_since_.store(idle_ticks(now));
    server_->became_idle();
  } else {
    head_begun_ = now;
    idle_since_.store(idle_ticks(now + server_->grace));
  }
  auto [header_error, header_bytes] = co_await http::async_read_header(stream_, buffer, parser, kAwait);
  boost::system::error_code ec = header_error;
  // The stop cut the wait for a head short (see begin_stop): one already on its way reads on.
  while (ec == asio::error::operation_aborted && stop_requested_ && !closed_ &&
         (parser.got_some() || request_on_its_way(buffer))) {
    stream_.expires_after(kStopArrivalGrace);
    auto [again, more_bytes] = co_await http::async_read_header(stream_, buffer, parser, kAwait);
    ec = again;
  }
  idle_since_.store(0, std::memory_order_relaxed);
  if (!ec && !parser.is_done() && !stop_requested_) {
    if (parser.expects_continue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [continue_error, written] = co_await asio::async_write(stream_, asio::buffer(kContinue), kAwait);
      // Cut short by the stop, it is answered below; a client gone is not.
      if (continue_error && !(continue_error == asio::error::operation_aborted && stop_requested_)) co_return false;
      ec = continue_error;
    }
    // Read piece by piece, so that a body which stops coming counts as idle at the bound once its
    // grace from its last bytes is over, as a head that stops does: a client that trickles or
    // holds back its body must not keep a new client out until the request time-out.
    reading_body_ = true;
    body_began_ = body_progress_ = std::chrono::steady_clock::now();
    body_bytes_ = 0;
    idle_since_.store(idle_ticks(body_idle_from(0)));
    // The stop is looked at after every read, not only met as the cancel of a read under way: a
    // read whose bytes had come before the stop's cancel completes as if there were no stop.
    while (!ec && !parser.is_done() && !stop_requested_) {
      auto [body_error, body_bytes] = co_await http::async_read_some(stream_, buffer, parser, kAwait);
      ec = body_error;
      if (body_bytes > 0) {
        body_progress_ = std::chrono::steady_clock::now();
        body_bytes_ += body_bytes;
        idle_since_.store(idle_ticks(body_idle_from(0)));
      }
    }
    reading_body_ = false;
    idle_since_.store(0, std::memory_order_relaxed);
  }
  // A request whose head is in when the stop is heard (as its head, its 100 Continue, any part of
  // its body or its last bytes came) is answered 503 and never dispatched: the routes' on_stop may
  // already have run, and what its handler started would go on under a stopped server.
  if (stop_requested_ && !closed_ && parser.is_header_done() && (!ec || ec == asio::error::operation_aborted)) {
    co_await reply_error(503, "Server is shutting down");
    co_return false;
  }
  if (ec) {
    const bool got_some = parser.got_some();
    if (ec == http::error::header_limit) {
      co_await reply_error(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      co_await reply_error(413, "Payload Too Large");
    } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset && ec != http::error::partial_message &&
               ec != beast::error::timeout && got_some) {
      co_await reply_error(400, "Bad Request");
    }
    co_return false;
  }
  stream_.expires_never();

  bool keep_alive = parser.keep_alive();
  if (!to_origin_form(request.target)) {
    co_await reply_error(400, "Bad Request");
    co_return false;
  }
  const std::size_t question = request.target.find('?');
  const std::string_view raw_path = std::string_view(request.target).substr(0, question);
  request.path = percent_decode(raw_path);
  if (question != std::string::npos) request.query = parse_query(std::string_view(request.target).substr(question + 1));
  request.remote_address = remote_address_;
  request.remote_port = remote_port_;

  phase_ = Phase::handling;
  ServerResponse response = co_await dispatch(request);
  // At a stop the connection ends with this response, unless its client has already sent the
  // next request behind it (pipelined): the connection is kept for that one's 503.
  if (stop_requested_ && !(keep_alive && request_on_its_way(buffer))) keep_alive = false;
  if (response.chunked_body && request.method == "HEAD") {
    // Its head alone, as GET would have it but for a length, which only running the stream would
    // tell: the stream is not run.
    co_await response.chunked_body->close();
    response.chunked_body.reset();
    co_return co_await write_whole(response, keep_alive, std::nullopt);
  }
  if (response.chunked_body) co_return co_await write_stream(response, keep_alive);
  co_return co_await write_whole(response, keep_alive, response.body.size());
}

host::Task<ServerResponse> Session::dispatch(ServerRequest& request) {
  const std::size_t question = request.target.find('?');
  const std::string_view raw_path = std::string_view(request.target).substr(0, question);
  std::string allowed;
  const auto allow = [&allowed](std::string_view method) {
    if (allowed.find(method) != std::string::npos) return;
    if (!allowed.empty()) allowed += ", ";
    allowed += method;
  };
  // A route that answers GET answers HEAD too (its head, without the body) unless one of its own does.
  const bool head = request.method == "HEAD";
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
  for (const auto& compiled : server_->routes) {
    std::map<std::string, std::string> matched;
    if (!compiled.pattern.match(raw_path, matched)) continue;
    if (compiled.route.method == request.method) {
      route = &compiled.route;
      params = std::move(matched);
      break;
    }
    if (head && !route && compiled.route.method == "GET") {
      route = &compiled.route;
      params = std::move(matched);
    }
    allow(compiled.route.method);
    if (compiled.route.method == "GET") allow("HEAD");
  }
  if (route && head && route->method == "GET" && route->stream_head) {
    // The stream's head, as its handler's response would have it: a stream that never runs,
    // written as one (without a length).
    ServerResponse response;
    response.headers = *route->stream_head;
    response.chunked_body = host::make_generator<std::string>([](host::Yield<std::string>) -> host::Task<> { co_return; });
    co_return response;
  }
  if (route) {
    request.path_params = std::move(params);
    handler_starting_->store(true);
    handler_.emplace(host::create_task(executor_, run_handler(route->handler, request, handler_starting_)));
    ServerResponse response = co_await handler_->result();
    handler_.reset();
    co_return response;
  }
  if (!allowed.empty()) {
    ServerResponse response = plain_error(405, "Method Not Allowed");
    response.headers.emplace_back("Allow", allowed);
    co_return response;
  }
  co_return plain_error(404, "Not Found");
}

host::Task<bool> Session::write_whole(ServerResponse& response, bool keep_alive,
                                      std::optional<std::size_t> content_length) {
  phase_ = Phase::writing;
  head_.clear();
  int status = response.status;
  try {
    append_head(head_, status, response.headers, keep_alive, content_length);
  } catch (const host::ValueError& error) {
    http_server_logger().error("Invalid response: {}", error.what());
    status = 500;
    response.body = "Internal Server Error";
    append_head(head_, status, {{"Content-Type", "text/plain; charset=utf-8"}}, keep_alive, response.body.size());
  }
  // A reply to HEAD has no body, whoever made it (its Content-Length is that of the body left out):
  // bytes after its head would be read as the next response.
  if (has_no_body(status) || request_.method == "HEAD") response.body.clear();
  // The head and the body go out in one write.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(response.body)};
  auto [ec, written] = co_await asio::async_write(stream_, pieces, kAwait);
  if (ec) co_return false;
  last_response_out_ = !keep_alive;
  co_return keep_alive;
}

host::Task<bool> Session::wait_stop_or_peer_gone() {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    if (end_streams_) co_return true;
    // A wait for input rather than a read into room made for it: an open stream whose client
    // only listens holds no read buffer.
    auto outcome = co_await (stop_timer_.async_wait(kAwait) ||
                             stream_.socket().async_wait(tcp::socket::wait_read, kAwait));
    if (outcome.index() == 0) co_return true;
    auto [wait_error] = std::get<1>(outcome);
    if (wait_error) co_return false;
    boost::system::error_code ec;
    const std::size_t available = stream_.socket().available(ec);
    if (ec) co_return false;
    // Readable with nothing to read: the peer has closed, and the read says so.
    const std::size_t got = stream_.socket().read_some(buffer_->prepare(std::max<std::size_t>(available, 1)), ec);
    if (ec) co_return false;
    // Bytes from a client that does not wait for the end of the response: keep them for the
    // next request, within reason.
    buffer_->commit(got);
    if (buffer_->size() > server_->options.max_header_bytes) co_return false;
  }
}

host::Task<PumpOutcome> Session::pump_stream(host::AsyncGenerator<std::string>& generator) {
  while (true) {
    // The flush is posted before the next pull: pieces the generator has ready come back from it
    // without a trip through the loop, and join what is pending before it goes out.
    flush_soon();
    if (out_pending_.size() >= kStreamBacklog) co_await wait_output(false);
    if (out_failed_) co_return PumpOutcome{StreamEnd::peer_gone, nullptr};
    std::optional<std::string> piece;
    try {
      piece = co_await generator.next();
    } catch (...) {
      co_return PumpOutcome{StreamEnd::failed, std::current_exception()};
    }
    if (!piece) {
      // The end goes with the last pieces.
      out_pending_ += kLastChunk;
      out_ended_ = true;
      co_return PumpOutcome{};
    }
    if (piece->empty()) continue;
    // A long piece becomes the output pending, framed where it lies: a copy would hold the piece
    // twice until it has been written. (What is pending is less than the backlog, and moves.)
    if (piece->size() < kStreamBacklog || !frame_chunk_in_place(out_pending_, *piece))
      append_chunk(out_pending_, *piece);
  }
}

void Session::flush_soon() {
  if (out_busy_ || out_failed_ || out_pending_.empty()) return;
  out_busy_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->write_pending(); });
}

void Session::write_pending() {
  if (out_failed_ || out_pending_.empty()) {
    out_busy_ = false;
    out_progress_.set();
    return;
  }
  out_writing_.swap(out_pending_);
  out_pending_.clear();
  asio::async_write(stream_, asio::buffer(out_writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->out_writing_.clear();
                      if (ec) self->out_failed_ = true;
                      // Pieces that came while this write was on the wire have waited already.
                      if (!ec && !self->out_pending_.empty()) {
                        self->write_pending();
                      } else {
                        self->out_busy_ = false;
                      }
                      self->out_progress_.set();
                    });
}

host::Task<void> Session::wait_output(bool all) {
  while (true) {
    if (all) flush_soon();
    if (out_failed_ || (all ? !out_busy_ : out_pending_.size() < kStreamBacklog)) co_return;
    out_progress_.clear();
    co_await out_progress_.wait();
  }
}

host::Task<bool> Session::write_stream(ServerResponse& response, bool keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  phase_ = Phase::streaming;
  host::AsyncGenerator<std::string> generator = std::move(*response.chunked_body);
  response.chunked_body.reset();

  out_pending_.clear();
  out_failed_ = false;
  out_ended_ = false;
  // The head goes out with the first pieces when they are ready at once, else by itself.
  append_head(out_pending_, response.status, response.headers, keep_alive, std::nullopt);

  // The room the request was read into goes back for as long as the stream lasts (bytes the
  // client sent past the request stay): a stream whose client only listens holds no read buffer.
  buffer_->shrink_to_fit();

  // The peer going away or the server stopping is watched once for the whole stream, not per
  // piece: the pieces are pulled by a task of their own, which the watcher cancels.
  auto pump = host::create_task(executor_, pump_stream(generator));
  auto outcome = co_await (pump.result() || wait_stop_or_peer_gone());
  StreamEnd end = StreamEnd::peer_gone;
  if (outcome.index() == 0) {
    end = std::get<0>(outcome).end;
    if (std::exception_ptr error = std::get<0>(outcome).error) {
      try {
        std::rethrow_exception(error);
      } catch (const host::CancelledError&) {
        throw;
      } catch (const std::exception& failure) {
        http_server_logger().error(host::LogOptions{.exc_info = error}, "Exception in response stream: {}", failure.what());
      } catch (...) {
        http_server_logger().error("Exception in response stream");
      }
    }
  } else if (std::get<1>(outcome)) {
    end = StreamEnd::stopped;
  }
  // (The wait above returns once the pump has finished, cancelled or not.)
  co_await generator.close();
  if (end == StreamEnd::peer_gone || out_failed_) co_return false;
  // A stream that failed is cut off without its last chunk, so the client sees it incomplete
  // instead of taking a truncated body for a whole one; what it sent before failing still goes.
  if (end == StreamEnd::stopped && !out_ended_) out_pending_ += kLastChunk;
  co_await wait_output(true);
  release_large(out_pending_);
  release_large(out_writing_);
  if (out_failed_) co_return false;
  // At a stop the connection ends with the stream, unless its client has sent the next request
  // behind it (pipelined): the connection is kept for that one's 503.
  last_response_out_ =
      end == StreamEnd::failed || !keep_alive || (stop_requested_ && !request_on_its_way(*buffer_));
  co_return !last_response_out_;
}

host::Task<void> Session::reply_error(int status, std::string text) {
  ServerResponse response = plain_error(status, std::move(text));
  // (A client that does not read does not hold the connection.)
  stream_.expires_after(kLingerTime);
  co_await write_whole(response, false, response.body.size());
}

host::Task<void> Session::linger() {
  // Half-closed, the connection reads (and drops) what the client still sends for a while before
  // it closes: a close with input unread sends a reset, and the reset drops whatever of the last
  // response has not yet reached the client (a pipelined request, or a body the answer came before).
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  std::size_t drained = 0;
  std::array<char, 8192> sink;
  while (drained < kLingerBytes) {
    auto [ec, got] = co_await stream_.async_read_some(asio::buffer(sink), kAwait);
    if (ec) break;
    drained += got;
  }
}

void Session::begin_stop() {
  stop_requested_ = true;
  // A connection waiting for a request has its wait cut short rather than the connection closed:
  // serve_one then closes it unless a request is on its way, in which case that one is answered
  // 503. (Whether one is cannot be told from here: a read may have taken its bytes already, its
  // completion not yet run, and read on.) Either way the request has a moment to arrive whole.
  // One whose session has not begun reading looks for itself.
  if (phase_ != Phase::reading || !buffer_ || closed_) return;
  stream_.cancel();
  stop_timer_.expires_after(kStopArrivalGrace);
  stop_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && self->phase_ == Phase::reading) self->close_socket();
  });
}

bool Session::request_on_its_way(const beast::flat_buffer& buffer) { return buffer.size() > 0 || input_waiting(); }

void Session::end_stream() {
  begin_stop();
  end_streams_ = true;
  if (phase_ == Phase::streaming) stop_timer_.cancel();
}

void Session::force_close() {
  stop_requested_ = true;
  end_streams_ = true;
  if (handler_ && !handler_->done()) handler_->cancel();
  stop_timer_.cancel();
  close_socket();
}

void Session::close_if_idle() {
  std::int64_t claimed = kClaimed;
  // Still waiting for the head or body it was waiting for when claimed.
  if (idle_since_.compare_exchange_strong(claimed, 0) && phase_ == Phase::reading && buffer_ && !closed_) {
    const auto now = std::chrono::steady_clock::now();
    const auto grace = server_->grace;
    if (reading_body_) {
      // Bytes the read has yet to take are progress too.
      boost::system::error_code ignored;
      const std::size_t waiting = stream_.socket().available(ignored);
      if (waiting > 0) body_progress_ = now;
      const auto idle_from = body_idle_from(waiting);
      if (now >= idle_from) {
        closed_for_room_ = true;
        close_socket();
        return;
      }
      idle_since_.store(idle_ticks(idle_from));
    } else {
      const bool silent = buffer_->size() == 0 && !input_waiting();
      if (!silent && !head_begun_) head_begun_ = now;
      if (silent || now - *head_begun_ >= grace) {
        closed_for_room_ = true;
        close_socket();   // its end wakes the accept loop
        return;
      }
      idle_since_.store(idle_ticks(*head_begun_ + grace));
    }
  }
  --server_->closes_pending;
  server_->wake_accept_loop();
}

std::chrono::steady_clock::time_point Session::body_idle_from(std::size_t waiting) const {
  const auto grace = server_->grace;
  // Slower on average than kSlowestBodyBytesPerSecond, from a grace after its head on: at a pace
  // that keeps just within the grace of the last bytes the slot would be held as long as the
  // client likes.
  const auto at_slowest_pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(body_bytes_ + waiting) / kSlowestBodyBytesPerSecond));
  return std::min(body_progress_ + grace, body_began_ + std::max(grace, at_slowest_pace));
}

bool Session::input_waiting() {
  char byte = 0;
  return ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Session::close_socket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// ---------------------------------------------------------------------------------------------

void HttpServer::Impl::begin(std::shared_ptr<Session> session) {
  bool stopped = false;
  {
    const std::lock_guard lock(mutex);
    sessions.insert(session);
    ++participants;
    stopped = stopping;
  }
  open_connections.fetch_add(1);
  // Accepted as stop() began: it missed stop()'s round of the connections. Marked before it
  // runs (nothing else touches it yet), so that it reads no request but one already sent.
  if (stopped) session->begin_stop();
  asio::co_spawn(session->executor(), session->run(), asio::detached);
}

void HttpServer::Impl::ended(const std::shared_ptr<Session>& session, bool closed_for_room) {
  {
    const std::lock_guard lock(mutex);
    sessions.erase(session);
  }
  open_connections.fetch_sub(1);
  if (closed_for_room) --closes_pending;
  wake_accept_loop();
  participant_left();
}

void HttpServer::Impl::became_idle() {
  // Only a loop that found nothing to close waits for this.
  if (closes_pending.load() == 0) wake_accept_loop();
}

void HttpServer::Impl::wake_accept_loop() {
  // (Sequentially consistent with the loop's own store and check: either it sees the count or the
  // idle connection left by the caller, or this sees it waiting.)
  if (!waiting_for_room.load()) return;
  asio::post(executor, [self = shared_from_this()] { self->room_timer.cancel(); });
}

bool HttpServer::Impl::close_oldest_idle(std::int64_t* next_idle) {
  std::shared_ptr<Session> oldest;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  {
    const std::lock_guard lock(mutex);
    while (!oldest) {
      std::int64_t best = 0;
      std::int64_t soonest = 0;
      for (const auto& session : sessions) {
        const std::int64_t since = session->idle_since();
        if (since > now) {
          // A head still in its grace.
          if (soonest == 0 || since < soonest) soonest = since;
        } else if (since > 0 && (best == 0 || since < best)) {
          best = since;
          oldest = session;
        }
      }
      if (!oldest) {
        if (next_idle) *next_idle = soonest;
        return false;
      }
      // One that moved on since it was looked at: look again.
      if (!oldest->claim_idle(best)) oldest.reset();
    }
  }
  ++closes_pending;
  asio::post(oldest->executor(), [oldest] { oldest->close_if_idle(); });
  return true;
}

void HttpServer::Impl::take_queued_clients() {
  while (true) {
    const host::Executor& target =
        io_executors.empty() ? executor : io_executors[next_io.fetch_add(1) % io_executors.size()];
    tcp::socket socket(target);
    boost::system::error_code ec;
    detail::accept_waiting(*acceptor, socket, ec);   // would_block once the queue is empty
    if (ec) break;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    begin(std::make_shared<Session>(shared_from_this(), std::move(socket)));
  }
}

bool HttpServer::Impl::stopped_accepting() {
  const std::lock_guard lock(mutex);
  return stopping || !acceptor->is_open();
}

host::Task<void> HttpServer::Impl::make_room(std::chrono::steady_clock::duration limit, bool only_at_bound) {
  waiting_for_room.store(true);
  if (!only_at_bound || open_connections.load() >= max_connections) {
    // One connection at a time is closed for room: a wait woken by another event closes no more.
    // With none idle yet, the wait ends when the first head's grace does.
    std::int64_t next_idle = 0;
    if (closes_pending.load() == 0 && !close_oldest_idle(&next_idle) && next_idle > 0) {
      const auto until_idle = std::chrono::steady_clock::duration(next_idle) -
                              std::chrono::steady_clock::now().time_since_epoch();
      limit = std::clamp<std::chrono::steady_clock::duration>(until_idle, std::chrono::milliseconds(1), limit);
    }
    // A connection that ends, declines or becomes idle from here on cancels the wait: its post
    // comes after this handler.
    room_timer.expires_after(limit);
    co_await room_timer.async_wait(kAwait);
  }
  waiting_for_room.store(false);
}

host::Task<bool> HttpServer::Impl::wait_below_bound() {
  while (open_connections.load() >= max_connections) {
    // Room is made for a client that is there: until one connects, idle connections stay.
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
    if (ec || stopped_accepting()) co_return false;
    co_await make_room(kRoomRecheck, true);
    if (stopped_accepting()) co_return false;
  }
  co_return true;
}

void HttpServer::Impl::participant_left() {
  std::shared_ptr<asio::steady_timer> signal;
  {
    const std::lock_guard lock(mutex);
    if (--participants == 0 && stopping) signal = closed_signal;
  }
  if (signal) asio::post(executor, [signal] { signal->cancel(); });
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::snapshot() {
  const std::lock_guard lock(mutex);
  return {sessions.begin(), sessions.end()};
}

bool HttpServer::Impl::all_closed() {
  const std::lock_guard lock(mutex);
  return participants == 0;
}

host::Task<void> HttpServer::Impl::run_stop_hook(const Route& route) {
  try {
    co_await route.on_stop();
  } catch (...) {
    const std::string message = host::current_error_message();
    http_server_logger().error(host::LogOptions{.exc_info = std::current_exception()},
                               "Stopping the work of {} {} failed: {}", route.method, route.path, message);
  }
}

host::Task<void> HttpServer::Impl::run_stop_hooks(std::chrono::steady_clock::time_point deadline) {
  std::vector<host::Task<void>> hooks;
  for (const auto& compiled : routes)
    if (compiled.route.on_stop) hooks.push_back(run_stop_hook(compiled.route));
  if (hooks.empty()) co_return;
  const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  try {
    co_await host::wait_for(host::gather(std::move(hooks)), left);
  } catch (const host::TimeoutError&) {
    http_server_logger().warning("The routes' work had not stopped within {} s; ending their streams",
                                 options.shutdown_timeout);
  }
}

host::Task<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  std::chrono::steady_clock::duration backoff = kFirstBackoff;
  while (co_await wait_below_bound()) {
    const host::Executor& target =
        io_executors.empty() ? executor : io_executors[next_io.fetch_add(1) % io_executors.size()];
    auto [ec, socket] = co_await detail::accept_close_on_exec(*acceptor, target);
    if (ec) {
      if (stopped_accepting() || ec == asio::error::operation_aborted) break;
      if (out_of_descriptors(ec)) {
        // The client stays queued: an idle connection gives it its descriptor, else one that
        // closes does, else (the descriptors are held elsewhere in the process) it is tried
        // again after a back-off that grows while the shortage lasts.
        co_await make_room(backoff, false);
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kLongestBackoff);
      } else {
        // A connection that died in the queue, or worse: wait a moment and go on.
        room_timer.expires_after(kAcceptErrorPause);
        co_await room_timer.async_wait(kAwait);
      }
      continue;
    }
    backoff = kFirstBackoff;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    begin(std::make_shared<Session>(self, std::move(socket)));
  }
  participant_left();
}

// ---------------------------------------------------------------------------------------------

struct HttpServer::IoPool {
  static constexpr int kUnwindSteps = 100'000;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  explicit IoPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& context : contexts) threads.push_back(host::start_thread(host::ThreadRole::io, [&context] { context->run(); }));
  }
  // Cancels the tasks handlers left running there (an agent's work that outlives its request,
  // say), lets the threads finish what is queued and joins them.
  void join() {
    for (auto& context : contexts) {
      asio::post(*context, [&context] { host::detail::cancel_loop_tasks(*context); });
    }
    guards.clear();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  // Stops the threads where they are, then unwinds what is left on the calling thread: the
  // connections closed (`closing`), the tasks cancelled, and whatever that makes ready run, with
  // no wait for anything more to arrive. A coroutine left suspended in a context as it goes would
  // never be freed (a coroutine's stack unwinds only through its executor), and its connection
  // would stay open for the peer's own time-out. What ignores the cancellation goes with the
  // contexts.
  template <class Closing>
  void halt(Closing closing) {
    guards.clear();
    for (auto& context : contexts) context->stop();
    join();
    closing();
    for (auto& context : contexts) {
      context->restart();
      host::detail::cancel_loop_tasks(*context);
      // One handler at a time, and a bounded number: code that posts itself again for ever
      // (it ignores the cancellation) must not hold the destructor.
      for (int step = 0; step < kUnwindSteps && context->poll_one() != 0; ++step) {
      }
    }
  }
  void halt() {
    halt([] {});
  }
  ~IoPool() { halt(); }
};

HttpServer::HttpServer(host::Executor executor) : HttpServer(std::move(executor), ServerOptions{}) {}

HttpServer::HttpServer(host::Executor executor, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {}

HttpServer::~HttpServer() {
  if (!impl_->acceptor) return;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  boost::system::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->room_timer.cancel();
  for (auto& session : impl_->snapshot()) {
    asio::post(session->executor(), [session] { session->force_close(); });
  }
  if (io_pool_) {
    // The sessions on the pool's threads must go while their contexts still exist, and so must
    // the routes: what their handlers keep (an agent's runs, say) may still post to those loops.
    // The threads are gone: the sessions are closed here.
    io_pool_->halt([this] {
      for (auto& session : impl_->snapshot()) session->force_close();
    });
    {
      const std::lock_guard lock(impl_->mutex);
      impl_->sessions.clear();
    }
    impl_->routes.clear();
    impl_->io_executors.clear();
    io_pool_.reset();
  }
}

void HttpServer::add_route(Route route) {
  RoutePattern pattern(route.path);
  check_token(route.method, "route method");
  impl_->routes.push_back(Impl::CompiledRoute{std::move(pattern), std::move(route)});
}

void HttpServer::add_routes(std::vector<Route> routes) {
  for (auto& route : routes) add_route(std::move(route));
}

void HttpServer::listen(std::string host, std::uint16_t port) {
  if (impl_->acceptor) throw host::RuntimeError("The server is already listening");
  boost::system::error_code ec;
  // Addresses only, but for the one name every user types for this machine: resolving other
  // names could wait on the network here, on the loop thread.
  const auto address = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::make_address(host, ec);
  if (ec)
    throw host::ValueError("Invalid listen address '" + host +
                           "': give an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost");
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(impl_->executor);
  const auto fail = [&](const char* step) {
    throw host::OSError(std::string("Cannot ") + step + " " + host + ":" + std::to_string(port) + ": " + ec.message());
  };
  detail::open_close_on_exec(acceptor, endpoint.protocol(), ec);
  if (ec) fail("open a socket for");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) fail("set options for");
  acceptor.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen on");
  impl_->port = acceptor.local_endpoint().port();
  impl_->host = host;
  impl_->max_connections =
      impl_->options.max_connections > 0 ? impl_->options.max_connections : default_max_connections();
  impl_->acceptor.emplace(std::move(acceptor));
  if (impl_->options.io_threads > 0) {
    io_pool_ = std::make_unique<IoPool>(impl_->options.io_threads);
    for (auto& context : io_pool_->contexts) impl_->io_executors.push_back(context->get_executor());
  }
  {
    const std::lock_guard lock(impl_->mutex);
    ++impl_->participants;
  }
  asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  const std::string& host = impl_->host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

host::Task<void> HttpServer::stop() {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  if (!impl->acceptor) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::steady_timer>(executor);
  bool run_hooks = false;
  {
    const std::lock_guard lock(impl->mutex);
    if (impl->stopping && impl->closed_signal) {
      signal = impl->closed_signal;
    }
    impl->stopping = true;
    impl->closed_signal = signal;
    run_hooks = !std::exchange(impl->stop_hooks_run, true);
  }
  const auto force_at = std::chrono::steady_clock::now() + timer_duration(impl->options.shutdown_timeout);
  asio::post(impl->executor, [impl] {
    impl->take_queued_clients();
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->room_timer.cancel();
  });
  // A request read before its connection heard of the stop has been dispatched, but its handler
  // may not have begun yet, nor handed its work to the routes' on_stop (an agent's run, say):
  // those hooks wait until every connection has heard and every such handler has begun, else
  // they would miss that work, and it would go on under a stopped server.
  const std::vector<std::shared_ptr<Session>> sessions = impl->snapshot();
  struct Heard {
    std::atomic<std::size_t> left;
    host::AsyncEvent all;
  };
  auto heard = std::make_shared<Heard>();
  heard->left = sessions.size();
  if (sessions.empty()) heard->all.set();
  for (const auto& session : sessions) {
    asio::post(session->executor(), [session, heard] {
      session->begin_stop();
      if (--heard->left == 0) heard->all.set();
    });
  }
  if (run_hooks) {
    const double left = std::chrono::duration<double>(force_at - std::chrono::steady_clock::now()).count();
    try {
      co_await host::wait_for(heard->all.wait(), std::max(left, 0.0));
    } catch (const host::TimeoutError&) {
    }
    while (std::chrono::steady_clock::now() < force_at &&
           std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->handler_starting(); })) {
      signal->expires_after(std::chrono::milliseconds(1));
      co_await signal->async_wait(kAwait);
    }
  }
  // The work that outlives requests ends first, while the streams that report it are still open.
  if (run_hooks) co_await impl->run_stop_hooks(force_at);
  for (auto& session : impl->snapshot()) {
    asio::post(session->executor(), [session] { session->end_stream(); });
  }

  // Wait for the connections to close; after the grace period, cut off what is left. The signal
  // only hurries the wait along: the count is checked again every few milliseconds, so a signal
  // that fires before the wait starts cannot be missed.
  bool forced = false;
  while (!impl->all_closed()) {
    if (!forced && std::chrono::steady_clock::now() >= force_at) {
      forced = true;
      for (auto& session : impl->snapshot()) {
        asio::post(session->executor(), [session] { session->force_close(); });
      }
    }
    signal->expires_after(std::chrono::milliseconds(20));
    co_await signal->async_wait(kAwait);
  }
  if (io_pool_) io_pool_->join();
}

}  // namespace net
