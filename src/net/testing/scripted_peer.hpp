// A raw TCP (or TLS) peer for client tests: it answers every connection with bytes written exactly
// as scripted, with pauses between them, so that tests control framing, timing and abrupt ends.
// Listens on 127.0.0.1 on a port the system chooses; stop() (or the destructor) ends everything.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net::testing {

class ScriptedPeer {
 public:
  struct Step {
    std::string bytes;
    double delay = 0;   // seconds to wait before writing
  };
  struct Script {
    std::vector<Step> steps;
    // After the last step: close the connection (true) or keep it open until stop().
    bool close = true;
    // Requests answered on one connection before it is closed or kept open as above.
    int requests_per_connection = 1;
    // The answer to the second and later requests of a connection (unset: `steps`); empty: the
    // connection is closed as soon as such a request arrives, unanswered.
    std::optional<std::vector<Step>> later_steps;
  };

  // One script for every connection.
  ScriptedPeer(boost::asio::any_io_executor executor, Script script,
               std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : state_(std::make_shared<State>(executor, std::move(script), std::move(tls))) {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    boost::asio::co_spawn(executor, accept_loop(state_), boost::asio::detached);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request heads received so far, in order.
  const std::vector<std::string>& requests() const { return state_->requests; }
  int connections() const { return state_->connections; }
  // True once a connection closed by the client was seen (read returned end of file).
  bool saw_client_close() const { return state_->client_closed > 0; }

  void stop() {
    boost::system::error_code ignored;
    state_->stopped = true;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->open) {
      if (auto conn = weak.lock()) {
        conn->timer.cancel();
        conn->socket().close(ignored);
      }
    }
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket>;

  struct Conn {
    explicit Conn(TlsStream s) : stream(std::move(s)), timer(stream.get_executor()) {}
    TlsStream stream;
    boost::asio::steady_timer timer;
    tcp::socket& socket() { return stream.next_layer(); }
  };

  struct State {
    State(boost::asio::any_io_executor executor, Script script, std::shared_ptr<boost::asio::ssl::context> tls)
        : acceptor(executor), script(std::move(script)), tls(std::move(tls)),
          dummy_tls(boost::asio::ssl::context::tls_server) {}
    tcp::acceptor acceptor;
    Script script;
    std::shared_ptr<boost::asio::ssl::context> tls;
    boost::asio::ssl::context dummy_tls;   // the stream type wants one even for plain TCP
    std::vector<std::string> requests;
    std::vector<std::weak_ptr<Conn>> open;
    int connections = 0;
    int client_closed = 0;
    bool stopped = false;
  };

  template <class Stream>
  static boost::asio::awaitable<void> play(std::shared_ptr<State> state, std::shared_ptr<Conn> conn, Stream& stream) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::streambuf input;
    for (int served = 0;; ++served) {
      auto [read_error, head_size] = co_await boost::asio::async_read_until(stream, input, "\r\n\r\n", tuple);
      if (read_error) {
        if (served > 0 && (read_error == boost::asio::error::eof || read_error == boost::asio::error::connection_reset)) {
          ++state->client_closed;
        }
        co_return;
      }
      std::string head(boost::asio::buffers_begin(input.data()), boost::asio::buffers_begin(input.data()) + head_size);
      input.consume(head_size);
      state->requests.push_back(head);
      const auto& steps = served > 0 && state->script.later_steps ? *state->script.later_steps : state->script.steps;
      if (served > 0 && steps.empty()) co_return;
      for (const Step& step : steps) {
        if (step.delay > 0) {
          conn->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(step.delay)));
          auto [wait_error] = co_await conn->timer.async_wait(tuple);
          if (wait_error || state->stopped) co_return;
        }
        auto [write_error, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(step.bytes), tuple);
        if (write_error) co_return;
      }
      if (served + 1 >= state->script.requests_per_connection) break;
    }
    if (!state->script.close) {
      // Wait for the client to go away (or for stop()).
      char sink[1024];
      while (true) {
        auto [ec, got] = co_await stream.async_read_some(boost::asio::buffer(sink), tuple);
        if (ec) {
          if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) ++state->client_closed;
          break;
        }
      }
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Conn> conn) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    if (state->tls) {
      auto [ec] = co_await conn->stream.async_handshake(boost::asio::ssl::stream_base::server, tuple);
      if (!ec) co_await play(state, conn, conn->stream);
    } else {
      co_await play(state, conn, conn->socket());
    }
    boost::system::error_code ignored;
    conn->socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket().close(ignored);
  }

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (!state->stopped) {
      auto [ec, socket] = co_await state->acceptor.async_accept(tuple);
      if (ec) break;
      ++state->connections;
      auto& context = state->tls ? *state->tls : state->dummy_tls;
      auto conn = std::make_shared<Conn>(TlsStream(std::move(socket), context));
      state->open.push_back(conn);
      boost::asio::co_spawn(state->acceptor.get_executor(), serve(state, conn), boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A TLS server context with the given PEM certificate and key.
inline std::shared_ptr<boost::asio::ssl::context> server_tls_context(const std::string& cert_file,
                                                                     const std::string& key_file) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain_file(cert_file);
  context->use_private_key_file(key_file, boost::asio::ssl::context::pem);
  return context;
}

}  // namespace net::testing
