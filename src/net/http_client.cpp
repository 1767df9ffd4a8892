#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <tuple>
#include <utility>
#include <variant>

#include "net/close_on_exec_sockets.hpp"
#include "net/connection_pool.hpp"
#include "net/line_splitter.hpp"
#include "net/proxy_env.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"
#include "net/wire_checks.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseHeaderLimit = 256 * 1024;
constexpr std::size_t kFirstRead = 4 * 1024;

// A time-out of zero or less, or an infinite one, means no limit.
std::optional<Clock::duration> time_limit(double seconds) {
  if (!(seconds > 0) || seconds > 1e9) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Deadline deadline_after(double seconds) {
  auto d = time_limit(seconds);
  if (!d) return std::nullopt;
  return Clock::now() + *d;
}

// The earlier of a deadline and a fresh bound.
Deadline earliest(Deadline deadline, double seconds) {
  const Deadline bound = deadline_after(seconds);
  if (!deadline) return bound;
  if (!bound) return deadline;
  return std::min(*deadline, *bound);
}

// What a failed operation did to the request, by the phase it failed in: `failed` for an ordinary
// error, `timed_out` for a time-out.
struct Phase {
  FailureKind failed;
  FailureKind timed_out = FailureKind::timed_out;
};
constexpr Phase kConnecting{FailureKind::connect_failed, FailureKind::connect_timed_out};
constexpr Phase kSettingUp{FailureKind::setup_failed, FailureKind::setup_failed};

// The phase of a read of the response, or a write of the request, that failed with `ec`:
// `answered` once any byte of the response has come. Errors of the HTTP parser are a response
// this client does not read, but for the connection ending within it.
Phase exchange_phase(boost::system::error_code ec, bool answered) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == ssl::error::stream_truncated)
    return {answered || ec == http::error::partial_message ? FailureKind::cut_mid_response
                                                           : FailureKind::cut_before_response};
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) return {FailureKind::bad_response};
  return {answered ? FailureKind::cut_mid_response : FailureKind::cut_before_response};
}

// Raises the error of a failed operation of `phase`. An aborted operation is the task's
// cancellation when the task was cancelled (the request is consumed, so clean-up may await again),
// and otherwise the connection being closed under it.
host::Task<void> fail(boost::system::error_code ec, std::string what, Phase phase) {
  if (ec == asio::error::operation_aborted) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      state.clear();
      throw host::CancelledError();
    }
    phase.failed = FailureKind::closed;
  }
  if (ec == beast::error::timeout) throw TimeoutFailure(phase.timed_out, "Timed out " + what);
  if (ec == http::error::partial_message) {
    throw ConnectionFailure(phase.failed, "Peer closed the connection before the response was complete, " + what);
  }
  throw ConnectionFailure(phase.failed, "Failed " + what + ": " + ec.message());
}

// How long the server lets the connection idle, as the "timeout" of its Keep-Alive header says
// ("timeout=5, max=100"), less a margin: the server counts from when it sent its answer, and the
// next request takes a while to reach it. A second off, or half of a shorter time; none when the
// server did not say.
std::optional<Clock::duration> idle_time_allowed(const Headers& headers) {
  const std::optional<std::string> value = find_header(headers, "Keep-Alive");
  if (!value) return std::nullopt;
  const auto trimmed = [](std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\"");
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(" \t\"") + 1 - first);
  };
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view parameter = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !iequals(trimmed(parameter.substr(0, equals)), "timeout")) continue;
    const std::string_view number = trimmed(parameter.substr(equals + 1));
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc() || end != number.data() + number.size() || seconds < 0) return std::nullopt;
    const Clock::duration announced = std::chrono::seconds(std::min<std::int64_t>(seconds, 1'000'000'000));
    return announced - std::min<Clock::duration>(std::chrono::seconds(1), announced / 2);
  }
  return std::nullopt;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// One TCP or TLS connection, as the pool keeps it between requests.
class Connection final : public PooledConnection {
 public:
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  explicit Connection(const asio::any_io_executor& executor) : transport(std::in_place_type<Plain>, executor) {}
  ~Connection() override { close(); }

  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, transport);
  }

  bool usable() override {
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    if (auto* tls = std::get_if<Tls>(&transport); tls && SSL_pending(tls->native_handle()) > 0) return false;
    // An idle connection has nothing to read: end of file means the peer closed it, bytes that
    // nobody asked for mean it cannot be trusted with the next response.
    char byte = 0;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close() {
    // Closed without a close_notify, OpenSSL would mark the session unfit for resumption; the
    // session is as good as ever, and the next connection to the origin should resume it.
    if (auto* tls = std::get_if<Tls>(&transport)) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
    boost::system::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

  std::variant<Plain, Tls> transport;
  std::shared_ptr<ssl::context> tls_context;
};

// Parses a response straight into the stream's members: the fields into its headers, the body
// bytes into the piece being read, with no message object in between.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser(int& status, std::string& reason, Headers& headers)
      : status_(status), reason_(reason), headers_(headers) {}

  // The body bytes parsed since the piece was last taken.
  std::string piece;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, boost::system::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, boost::system::error_code&) override {
    status_ = code;
    reason_.assign(reason.data(), reason.size());
    // An interim response (100 Continue) may come first: only the last head's fields count.
    headers_.clear();
    // Room for the fields of a usual response at once, not grown field by field.
    headers_.reserve(16);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    headers_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, boost::system::error_code&) override {
    piece.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, boost::system::error_code&) override {
    piece.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  int& status_;
  std::string& reason_;
  Headers& headers_;
};

class ClientStream {
 public:
  ClientStream(ConnectionPool& pool, std::string origin) : pool_(pool), origin_(std::move(origin)) {
    // Room for a usual response head and a small body at once: from an empty buffer the first
    // read would take only 512 bytes, and most replies would cost a second read.
    buffer_.reserve(kFirstRead);
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  ~ClientStream() { close(); }

  int status = 0;
  std::string reason;
  Headers headers;
  // The address as requested, which the response hands on. Failure texts name it through
  // redact_url: their callers log them and show them to models, and a key may sit in its query.
  std::string url;
  // While set, every wait ends at this point (a whole request); otherwise each body wait is
  // bounded by read_timeout (a stream), and when the bound is per phase, the writing of the
  // request by send_timeout and each read of the response by read_timeout.
  Deadline deadline;
  double send_timeout = 0;
  double read_timeout = 0;
  // While set, each wait for body bytes ends at this point at the latest too (a reader's bound on
  // a wait that spans several reads).
  Deadline body_reads_until;
  // False when the request asked the server to close the connection after the response.
  bool keep_alive = true;

  // Takes an idle connection of the origin from the pool; false when there is none.
  bool adopt_idle();
  // Takes a slot for a new connection when the pool's bounds allow.
  bool reserve_new(const asio::any_io_executor& executor);
  // Takes what the pool handed over after a wait; true when it is an idle connection to reuse.
  // Without `may_reuse` a handed connection is closed and its slot used for a new one.
  bool adopt_room(ConnectionPool::Room room, const asio::any_io_executor& executor, bool may_reuse);
  host::Task<void> connect(const Url& peer, double connect_timeout);
  host::Task<void> tunnel(const Url& target);
  host::Task<void> handshake(const Url& target, const RequestOptions& options);
  // Sends the request and reads the response head. On a reused connection (`reused`) whose peer
  // turns out to have closed it, the stream is closed and false returned instead of raising, so
  // that the request goes again on a new connection: when the write failed (the request cannot
  // have been taken), or, for an `idempotent` request, when the connection ended before the
  // first byte of the response. A request that may have effects and was written whole may have
  // been carried out by a peer that closed without answering: that fails with the error.
  host::Task<bool> send(const std::string& wire, bool head_request, bool reused, bool idempotent);
  host::Task<std::optional<std::string>> next_chunk();
  // The next piece of the body into `piece`, whose room the read after it reuses; false at the
  // body's end. For the readers that are done with a piece before they ask for the next.
  host::Task<bool> next_piece(std::string& piece);
  host::Task<std::string> read_rest();
  void close();
  bool body_done() const { return finished_; }
  // The connection stops counting against the pool's bounds, and is closed at the end.
  void leave_pool() {
    keep_alive = false;
    if (!holds_slot_) return;
    holds_slot_ = false;
    pool_.release(origin_);
  }

 private:
  void arm(Deadline until) {
    if (until) {
      conn_->tcp().expires_at(*until);
    } else {
      conn_->tcp().expires_never();
    }
  }
  void arm_for_body() {
    Deadline bound = phase_bound();
    if (body_reads_until && (!bound || *body_reads_until < *bound)) bound = body_reads_until;
    arm(bound);
  }
  // The bound of the next read: the exchange's deadline, else a fresh one of read_timeout.
  Deadline phase_bound() const { return deadline ? deadline : deadline_after(read_timeout); }
  // The bound of writing the request (or setting up a tunnel for it).
  Deadline send_bound() const { return deadline ? deadline : deadline_after(send_timeout); }
  host::Task<boost::system::error_code> write(const std::string& wire);
  // The body was read to the end: the connection goes back to the pool when both sides allow.
  void finish();

  ConnectionPool& pool_;
  std::string origin_;
  std::unique_ptr<Connection> conn_;
  bool holds_slot_ = false;
  beast::flat_buffer buffer_;
  std::optional<ResponseParser> parser_;
  std::string peer_name_;
  bool closed_ = false;
  bool finished_ = false;
};

bool ClientStream::adopt_idle() {
  auto idle = pool_.take_idle(origin_);
  if (!idle) return false;
  conn_.reset(static_cast<Connection*>(idle.release()));
  holds_slot_ = true;
  return true;
}

bool ClientStream::reserve_new(const asio::any_io_executor& executor) {
  if (!pool_.reserve(origin_)) return false;
  holds_slot_ = true;
  conn_ = std::make_unique<Connection>(executor);
  return true;
}

bool ClientStream::adopt_room(ConnectionPool::Room room, const asio::any_io_executor& executor, bool may_reuse) {
  holds_slot_ = true;
  if (room.kind == ConnectionPool::Room::Kind::connection && may_reuse) {
    conn_.reset(static_cast<Connection*>(room.connection.release()));
    return true;
  }
  room.connection.reset();
  conn_ = std::make_unique<Connection>(executor);
  return false;
}

host::Task<void> ClientStream::connect(const Url& peer, double connect_timeout) {
  peer_name_ = peer.authority();
  const std::string what = "connecting to " + peer_name_;
  const Deadline until = earliest(deadline, connect_timeout);
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver::results_type endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(peer.host, ec);
  if (!ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, peer.port), peer.host,
                                                    std::to_string(peer.port));
  } else {
    // The resolver has no time-out of its own: race it against one.
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor);
    if (until) {
      timer.expires_at(*until);
    } else {
      timer.expires_at(Clock::time_point::max());
    }
    auto outcome = co_await (resolver.async_resolve(peer.host, std::to_string(peer.port), kAwaitTuple) ||
                             timer.async_wait(kAwaitTuple));
    if (outcome.index() == 1) co_await fail(beast::error::timeout, what, kConnecting);
    auto [resolve_error, results] = std::get<0>(std::move(outcome));
    if (resolve_error) co_await fail(resolve_error, what, kConnecting);
    endpoints = std::move(results);
  }
  arm(until);
  // Each address in turn, on a socket opened close-on-exec (Asio's own attempts open theirs without).
  boost::system::error_code connect_error = asio::error::not_found;
  for (const auto& entry : endpoints) {
    if (conn_->tcp().socket().is_open()) conn_->tcp().close();  // the address before failed
    detail::open_close_on_exec(conn_->tcp().socket(), entry.endpoint().protocol(), connect_error);
    if (connect_error) break;
    std::tie(connect_error) = co_await conn_->tcp().async_connect(entry.endpoint(), kAwaitTuple);
    if (!connect_error || connect_error == beast::error::timeout || connect_error == asio::error::operation_aborted)
      break;
  }
  if (connect_error) co_await fail(connect_error, what, kConnecting);
  boost::system::error_code ignored;
  conn_->tcp().socket().set_option(tcp::no_delay(true), ignored);
  pool_.note_opened();
}

host::Task<void> ClientStream::tunnel(const Url& target) {
  const std::string what = "opening a tunnel to " + target.authority() + " through the proxy " + peer_name_;
  http::request<http::empty_body> connect_request{http::verb::connect, target.authority(), 11};
  connect_request.set(http::field::host, target.authority());
  arm(send_bound());
  auto& plain = std::get<Connection::Plain>(conn_->transport);
  auto [write_error, written] = co_await http::async_write(plain, connect_request, kAwaitTuple);
  if (write_error) co_await fail(write_error, what, kSettingUp);
  http::response_parser<http::empty_body> reply;
  reply.skip(true);
  auto [read_error, read] = co_await http::async_read_header(plain, buffer_, reply, kAwaitTuple);
  if (read_error) co_await fail(read_error, what, kSettingUp);
  if (reply.get().result_int() / 100 != 2) {
    throw ConnectionFailure(FailureKind::setup_failed, "Proxy " + peer_name_ + " refused the tunnel to " +
                                                           target.authority() + ": " +
                                                           std::to_string(reply.get().result_int()));
  }
}

host::Task<void> ClientStream::handshake(const Url& target, const RequestOptions& options) {
  const std::string what = "TLS handshake with " + target.authority();
  conn_->tls_context = client_tls_context(options.verify_tls, options.ca_file);
  Connection::Plain plain = std::move(std::get<Connection::Plain>(conn_->transport));
  auto& tls = conn_->transport.emplace<Connection::Tls>(std::move(plain), *conn_->tls_context);
  SSL* native = tls.native_handle();
  if (!target.host_is_ip()) SSL_set_tlsext_host_name(native, target.host.c_str());
  if (options.verify_tls) {
    if (target.host_is_ip()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
    } else {
      SSL_set1_host(native, target.host.c_str());
    }
  }
  // The origin's last session: the server may skip the full handshake.
  if (auto session = pool_.tls_session(origin_)) SSL_set_session(native, static_cast<SSL_SESSION*>(session.get()));
  arm(earliest(deadline, options.connect_timeout));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwaitTuple);
  if (ec) {
    const std::string reason = tls_verify_error(native);
    if (!reason.empty() && ec != beast::error::timeout && ec != asio::error::operation_aborted) {
      throw ConnectionFailure(FailureKind::setup_failed, "Failed " + what + ": certificate verify failed: " + reason);
    }
    // A connection taken and then closed within the handshake (a forwarder whose server is not up)
    // was never answered, as a plain one closed before any byte of a response.
    const bool cut = ec == ssl::error::stream_truncated || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    co_await fail(ec, what, cut ? Phase{FailureKind::cut_before_response, FailureKind::setup_failed} : kSettingUp);
  }
  if (SSL_session_reused(native)) pool_.note_tls_resumed();
}

host::Task<boost::system::error_code> ClientStream::write(const std::string& wire) {
  // The request's bound from here on: the connect's own bound, or the last request's on a reused
  // connection, no longer holds.
  arm(send_bound());
  std::size_t written = 0;
  if (std::holds_alternative<Connection::Plain>(conn_->transport)) {
    // A request mostly fits the socket's send buffer: written now, without a turn of the loop.
    const ssize_t sent =
        ::send(conn_->tcp().socket().native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return boost::system::error_code(errno, asio::error::get_system_category());
    if (sent > 0) written = static_cast<std::size_t>(sent);
    if (written == wire.size()) co_return boost::system::error_code{};
  }
  auto [ec, n] = co_await std::visit(
      [&](auto& s) {
        return asio::async_write(s, asio::buffer(wire.data() + written, wire.size() - written), kAwaitTuple);
      },
      conn_->transport);
  co_return ec;
}

host::Task<bool> ClientStream::send(const std::string& wire, bool head_request, bool reused, bool idempotent) {
  // The peer had closed the connection: it ended before the first byte of the response.
  const auto closed_by_peer = [&](boost::system::error_code ec, std::size_t read) {
    return reused && read == 0 && buffer_.size() == 0 && ec != beast::error::timeout &&
           ec != asio::error::operation_aborted;
  };
  const boost::system::error_code write_error = co_await write(wire);
  if (write_error) {
    if (closed_by_peer(write_error, 0)) {
      close();
      co_return false;
    }
    Phase phase = exchange_phase(write_error, false);
    phase.timed_out = FailureKind::send_timed_out;
    co_await fail(write_error, "sending the request to " + redact_url(url), phase);
  }
  // However the bytes went out, the wait for the head has the bound of a read.
  arm(phase_bound());
  bool first = true;
  while (true) {
    parser_.emplace(status, reason, headers);
    parser_->header_limit(kResponseHeaderLimit);
    parser_->body_limit(boost::none);
    if (head_request) parser_->skip(true);
    auto [read_error, read] = co_await std::visit(
        [&](auto& s) { return http::async_read_header(s, buffer_, *parser_, kAwaitTuple); }, conn_->transport);
    if (read_error) {
      if (first && idempotent && closed_by_peer(read_error, read)) {
        close();
        co_return false;
      }
      co_await fail(read_error, "reading the response from " + redact_url(url),
                    exchange_phase(read_error, !first || read > 0 || buffer_.size() > 0));
    }
    first = false;
    // Interim responses (100 Continue, 103 Early Hints) come before the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  // A TLS 1.3 server sends its session tickets after the handshake: by now they have been read.
  if (auto* tls = std::get_if<Connection::Tls>(&conn_->transport)) {
    SSL_SESSION* session = SSL_get1_session(tls->native_handle());
    if (session && SSL_SESSION_is_resumable(session)) {
      pool_.set_tls_session(origin_, std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free));
    } else if (session) {
      SSL_SESSION_free(session);
    }
  }
  co_return true;
}

host::Task<std::optional<std::string>> ClientStream::next_chunk() {
  std::string piece;
  if (!co_await next_piece(piece)) co_return std::nullopt;
  co_return piece;
}

host::Task<bool> ClientStream::next_piece(std::string& piece) {
  // The piece handed out last is done with: its room takes the next one, unless body bytes that
  // came with the head wait there already.
  piece.clear();
  if (parser_ && parser_->piece.empty()) parser_->piece.swap(piece);
  while (true) {
    if (finished_) co_return false;
    if (closed_) throw ConnectionFailure(FailureKind::closed, "The response stream of " + redact_url(url) + " was closed");
    if (parser_->is_done()) {
      finish();
      co_return false;
    }
    arm_for_body();
    auto [ec, read] = co_await std::visit(
        [&](auto& s) { return http::async_read_some(s, buffer_, *parser_, kAwaitTuple); }, conn_->transport);
    if (ec == http::error::need_buffer) ec = {};
    // The parser stops after each piece of a chunked body, though the read may have brought in
    // more (often the last chunk): parsed now, a body whose end has arrived ends with this piece.
    // The piece gets the room for all of it at once, not grown chunk by chunk.
    if (!ec && !parser_->is_done()) parser_->piece.reserve(parser_->piece.size() + buffer_.size());
    while (!ec && !parser_->is_done() && buffer_.size() > 0) {
      boost::system::error_code put_error;
      const std::size_t used = parser_->put(buffer_.data(), put_error);
      buffer_.consume(used);
      if (put_error == http::error::need_buffer) put_error = {};
      if (put_error == http::error::need_more || used == 0) break;
      ec = put_error;
    }
    // Peers that close a TLS connection without a close_notify: fine when the body runs to the
    // end of the connection anyway, a truncation otherwise.
    if (ec == ssl::error::stream_truncated) {
      ec = http::error::partial_message;
      if (parser_->need_eof()) {
        boost::system::error_code eof_error;
        parser_->put_eof(eof_error);
        ec = eof_error;
      }
    }
    if (ec) {
      close();
      finished_ = true;
      co_await fail(ec, "reading the response body from " + redact_url(url), exchange_phase(ec, true));
    }
    if (!parser_->piece.empty()) {
      // The connection is free as soon as the last byte is in, not when the reader asks again.
      if (parser_->is_done()) finish();
      piece.swap(parser_->piece);
      co_return true;
    }
  }
}

host::Task<std::string> ClientStream::read_rest() {
  std::string body;
  if (const auto length = parser_->content_length()) body.reserve(static_cast<std::size_t>(*length));
  for (std::string piece; co_await next_piece(piece);) body += piece;
  co_return body;
}

void ClientStream::finish() {
  finished_ = true;
  if (conn_ && !closed_ && keep_alive && parser_->keep_alive() && buffer_.size() == 0) {
    conn_->tcp().expires_never();
    conn_->max_idle = idle_time_allowed(headers).value_or(Clock::duration::max());
    holds_slot_ = false;
    closed_ = true;
    pool_.give_back(origin_, std::move(conn_));
    return;
  }
  close();
}

void ClientStream::close() {
  if (closed_) return;
  closed_ = true;
  // The connection object stays until the stream goes: a read on it may still be under way.
  if (conn_) conn_->close();
  if (holds_slot_) {
    holds_slot_ = false;
    pool_.release(origin_);
  }
}

}  // namespace detail

namespace {

using detail::ClientStream;

// Methods whose request may be sent twice with the effect of once (RFC 9110, 9.2.2).
bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (iequals(method, m)) return true;
  return false;
}

// What decides which requests one connection can carry.
std::string origin_key(const Url& url, std::string_view authority, const std::optional<Url>& proxy,
                       const RequestOptions& options) {
  std::string key = url.scheme;
  key.append("://").append(authority);
  if (url.secure()) key += options.verify_tls ? "|verify|" + options.ca_file : "|no-verify";
  if (proxy) key += "|via " + proxy->str();
  return key;
}

// A parsed URL with the forms of it that every request needs.
struct ParsedUrl {
  Url url;
  std::string authority;
  std::string text;
};

// Clients send to one URL again and again, and parsing it (and writing its forms) is a fair
// share of a small request's cost: the last URL parsed on this thread is kept. It is shared,
// never changed: the request goes on across suspensions while other requests on the thread
// parse theirs.
std::shared_ptr<const ParsedUrl> parse_url_again(const std::string& text) {
  thread_local std::string last_text;
  thread_local std::shared_ptr<const ParsedUrl> last;
  if (!last || text != last_text) {
    Url url = parse_url(text);
    std::string authority = url.authority();
    std::string normal = url.str();
    last = std::make_shared<const ParsedUrl>(ParsedUrl{std::move(url), std::move(authority), std::move(normal)});
    last_text = text;
  }
  return last;
}

host::Task<std::shared_ptr<ClientStream>> exchange(const Request& req, const RequestOptions& options,
                                                   Deadline deadline) {
  const std::shared_ptr<const ParsedUrl> parsed = parse_url_again(req.url);
  const Url& url = parsed->url;
  auto executor = co_await asio::this_coro::executor;
  const std::optional<Url> proxy = options.trust_env ? proxy_for(url) : std::nullopt;
  // Built (and so checked) before any connection is made.
  const std::string wire = request_wire(req, proxy && !url.secure() ? parsed->text : url.target, parsed->authority);
  if (url.secure()) client_tls_context(options.verify_tls, options.ca_file);
  ConnectionPool& pool = ConnectionPool::of(executor);
  const std::string origin = origin_key(url, parsed->authority, proxy, options);
  const bool head_request = iequals(req.method, "HEAD");
  const bool idempotent = is_idempotent(req.method);
  bool may_reuse = options.pooled;
  while (true) {
    auto stream = std::make_shared<ClientStream>(pool, origin);
    stream->url = parsed->text;
    stream->deadline = deadline;
    if (!deadline) {
      stream->send_timeout = options.timeout;
      stream->read_timeout = options.read_timeout > 0 ? options.read_timeout : options.timeout;
    }
    stream->keep_alive = options.pooled && keeps_alive(req.headers);
    bool reused = false;
    while (true) {
      reused = may_reuse && stream->adopt_idle();
      if (reused || stream->reserve_new(executor)) break;
      ConnectionPool::Room room =
          co_await pool.wait_for_room(origin, deadline ? deadline : deadline_after(options.timeout));
      if (room.kind == ConnectionPool::Room::Kind::timed_out)
        throw TimeoutFailure(FailureKind::no_free_connection, "Timed out waiting for a free connection to " + url.authority());
      if (room.kind != ConnectionPool::Room::Kind::retry) {
        reused = stream->adopt_room(std::move(room), executor, may_reuse);
        break;
      }
    }
    if (!reused) {
      co_await stream->connect(proxy ? *proxy : url, options.connect_timeout);
      if (url.secure()) {
        if (proxy) co_await stream->tunnel(url);
        co_await stream->handshake(url, options);
      }
    }
    if (co_await stream->send(wire, head_request, reused, idempotent)) co_return stream;
    // The peer had closed the idle connection: once more, on a new one.
    may_reuse = false;
  }
}

// Follows redirects as browsers do: 303 (and 301/302 after a POST) turn into a GET without body;
// credentials are not passed on to another origin.
host::Task<std::shared_ptr<ClientStream>> open_following(Request req, const RequestOptions& options,
                                                         Deadline deadline) {
  int redirects = 0;
  while (true) {
    auto stream = co_await exchange(req, options, deadline);
    if (!options.follow_redirects || !is_redirect(stream->status)) co_return stream;
    const auto location = find_header(stream->headers, "Location");
    if (!location) co_return stream;
    if (++redirects > options.max_redirects) {
      throw TooManyRedirects("Exceeded maximum allowed redirects (" + std::to_string(options.max_redirects) +
                             ") at " + redact_url(stream->url));
    }
    const Url from = parse_url(stream->url);
    const Url to = parse_url(join_url(stream->url, *location));
    const int status = stream->status;
    stream->close();
    const bool to_get = (status == 303 && !iequals(req.method, "HEAD")) ||
                        ((status == 301 || status == 302) && iequals(req.method, "POST"));
    if (to_get) {
      req.method = "GET";
      req.body.clear();
      remove_header(req.headers, "Content-Type");
    }
    const bool https_upgrade = from.host == to.host && from.scheme == "http" && to.scheme == "https" &&
                               from.port == 80 && to.port == 443;
    if (from.origin() != to.origin() && !https_upgrade) {
      remove_header(req.headers, "Authorization");
      remove_header(req.headers, "Proxy-Authorization");
      remove_header(req.headers, "Cookie");
    }
    remove_header(req.headers, "Host");
    req.url = to.str();
  }
}

host::Task<> chunk_body(std::shared_ptr<ClientStream> stream, host::Yield<std::string> yield) {
  while (auto chunk = co_await stream->next_chunk()) co_await yield(std::move(*chunk));
}

host::Task<> line_body(std::shared_ptr<ClientStream> stream, host::Yield<std::string> yield) {
  LineSplitter splitter;
  for (std::string piece; co_await stream->next_piece(piece);) {
    for (auto& line : splitter.feed(piece)) co_await yield(std::move(line));
  }
  if (auto last = splitter.finish()) co_await yield(std::move(*last));
}

host::Task<> ndjson_body(std::shared_ptr<ClientStream> stream, host::Yield<host::Json> yield) {
  LineSplitter splitter;
  for (std::string piece; co_await stream->next_piece(piece);) {
    for (const auto& line : splitter.feed(piece)) {
      if (auto value = parse_ndjson_line(line)) co_await yield(std::move(*value));
    }
  }
  if (auto last = splitter.finish()) {
    if (auto value = parse_ndjson_line(*last)) co_await yield(std::move(*value));
  }
}

host::Task<> sse_body(std::shared_ptr<ClientStream> stream, host::Yield<SseEvent> yield) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (std::string piece; co_await stream->next_piece(piece);) {
    events.clear();
    parser.feed(piece, events);
    for (auto& event : events) co_await yield(std::move(event));
  }
  if (auto last = parser.finish()) co_await yield(std::move(*last));
}

}  // namespace

std::string_view to_string(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::connect_failed: return "connect_failed";
    case FailureKind::connect_timed_out: return "connect_timed_out";
    case FailureKind::no_free_connection: return "no_free_connection";
    case FailureKind::setup_failed: return "setup_failed";
    case FailureKind::cut_before_response: return "cut_before_response";
    case FailureKind::cut_mid_response: return "cut_mid_response";
    case FailureKind::send_timed_out: return "send_timed_out";
    case FailureKind::timed_out: return "timed_out";
    case FailureKind::bad_response: return "bad_response";
    case FailureKind::closed: return "closed";
  }
  return "unknown";
}

std::optional<FailureKind> failure_kind(const std::exception& error) noexcept {
  if (const auto* failure = dynamic_cast<const ConnectionFailure*>(&error)) return failure->failure_kind();
  if (const auto* failure = dynamic_cast<const TimeoutFailure*>(&error)) return failure->failure_kind();
  return std::nullopt;
}

StreamedResponse::StreamedResponse(std::shared_ptr<detail::ClientStream> stream) : stream_(std::move(stream)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;

int StreamedResponse::status() const { return stream_->status; }
const std::string& StreamedResponse::reason() const { return stream_->reason; }
const Headers& StreamedResponse::headers() const { return stream_->headers; }
std::optional<std::string> StreamedResponse::header(std::string_view name) const {
  return find_header(stream_->headers, name);
}
const std::string& StreamedResponse::url() const { return stream_->url; }

host::AsyncGenerator<std::string> StreamedResponse::chunks() {
  return host::make_generator<std::string>([s = stream_](host::Yield<std::string> y) { return chunk_body(s, std::move(y)); });
}
host::AsyncGenerator<std::string> StreamedResponse::lines() {
  return host::make_generator<std::string>([s = stream_](host::Yield<std::string> y) { return line_body(s, std::move(y)); });
}
host::AsyncGenerator<host::Json> StreamedResponse::ndjson() {
  return host::make_generator<host::Json>([s = stream_](host::Yield<host::Json> y) { return ndjson_body(s, std::move(y)); });
}
host::AsyncGenerator<SseEvent> StreamedResponse::sse_events() {
  return host::make_generator<SseEvent>([s = stream_](host::Yield<SseEvent> y) { return sse_body(s, std::move(y)); });
}

host::Task<std::string> StreamedResponse::read_all() { return stream_->read_rest(); }
host::Task<std::optional<std::string>> StreamedResponse::next_chunk() { return stream_->next_chunk(); }
void StreamedResponse::bound_body_reads(double seconds) { stream_->body_reads_until = deadline_after(seconds); }
bool StreamedResponse::complete() const { return stream_->body_done(); }

host::Task<void> StreamedResponse::raise_for_status() {
  if (ok()) co_return;
  std::string body = co_await stream_->read_rest();
  throw HttpStatusError(status_error_message(stream_->status, stream_->reason, stream_->url), stream_->status,
                        std::move(body));
}

void StreamedResponse::close() { stream_->close(); }

void StreamedResponse::leave_pool() { stream_->leave_pool(); }

namespace {

// Bounded phase by phase rather than as a whole exchange.
bool per_phase(const RequestOptions& options) { return options.timeout_per_phase || options.read_timeout > 0; }

host::Task<Response> whole_request(Request req, RequestOptions options) {
  const Deadline deadline = per_phase(options) ? Deadline{} : deadline_after(options.timeout);
  auto stream = co_await open_following(std::move(req), options, deadline);
  Response response;
  response.body = co_await stream->read_rest();
  response.status = stream->status;
  response.reason = std::move(stream->reason);
  response.headers = std::move(stream->headers);
  response.url = std::move(stream->url);
  co_return response;
}

host::Task<StreamedResponse> streamed_request(Request req, RequestOptions options) {
  auto stream = co_await open_following(std::move(req), options,
                                        per_phase(options) ? Deadline{} : deadline_after(options.timeout));
  stream->deadline.reset();
  stream->read_timeout = options.stream_read_timeout > 0 ? options.stream_read_timeout
                         : options.read_timeout > 0      ? options.read_timeout
                                                         : options.timeout;
  co_return StreamedResponse(std::move(stream));
}

}  // namespace

HttpClient::HttpClient() = default;
HttpClient::HttpClient(RequestOptions defaults) : defaults_(std::move(defaults)) {}

// The tasks take what they need by value: a task may be awaited after the client is gone.
host::Task<Response> HttpClient::request(Request req) {
  RequestOptions options = req.options.value_or(defaults_);
  return whole_request(std::move(req), std::move(options));
}

host::Task<Response> HttpClient::get(std::string url) { return get(std::move(url), Headers{}); }

host::Task<Response> HttpClient::get(std::string url, Headers headers) {
  return request(Request{.method = "GET", .url = std::move(url), .headers = std::move(headers)});
}

host::Task<Response> HttpClient::post_json(std::string url, const host::Json& body) {
  return post_json(std::move(url), body, Headers{});
}

host::Task<Response> HttpClient::post_json(std::string url, const host::Json& body, Headers headers) {
  if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  return request(Request{.method = "POST", .url = std::move(url), .headers = std::move(headers),
                         .body = host::to_json_text(body)});
}

host::Task<StreamedResponse> HttpClient::open_stream(Request req) {
  RequestOptions options = req.options.value_or(defaults_);
  return streamed_request(std::move(req), std::move(options));
}

}  // namespace net
