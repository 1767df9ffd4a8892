// Tests: a stand-in for a reverse proxy in front of an HTTP server on 127.0.0.1. For the first
// request of each connection it asks `decide` what to do: pass the connection on to the server
// (every byte both ways from then on), answer with a status of its own, close the connection,
// reset it, or hold it unanswered until stop(). It asks first, with an empty method, as soon as it
// has taken the connection: Act::close_at_once then closes it with nothing read (as a published
// container port or a tunnel does while nothing listens behind it); any other answer to that
// first question is not heeded. Listens on a port the system chooses; stop() (or the destructor)
// ends everything. Belongs to the loop it was made on.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/testing/tcp_relay.hpp"

namespace mcp::testing {

class Gateway {
 public:
  enum class Act { pass, answer, close, reset, hold, close_at_once };
  struct Answer {
    Act act = Act::pass;
    int status = 0;  // for Act::answer
  };
  using Decide = std::function<Answer(std::string_view method)>;

  Gateway(boost::asio::any_io_executor executor, std::uint16_t server_port, Decide decide)
      : state_(std::make_shared<State>(executor, server_port, std::move(decide))) {
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    boost::asio::co_spawn(executor, accept_loop(state_), boost::asio::detached);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { stop(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + path;
  }
  // The methods of the first requests of the connections, in order of arrival.
  const std::vector<std::string>& methods() const { return state_->methods; }

  void stop() {
    boost::system::error_code ignored;
    state_->stopped = true;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->open)
      if (auto conn = weak.lock()) conn->close();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  using Conn = net::testing::RelayLink;

  struct State {
    State(boost::asio::any_io_executor executor, std::uint16_t port, Decide d)
        : acceptor(executor), server_port(port), decide(std::move(d)) {}
    tcp::acceptor acceptor;
    std::uint16_t server_port;
    Decide decide;
    std::vector<std::string> methods;
    std::vector<std::weak_ptr<Conn>> open;
    bool stopped = false;
  };

  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Conn> conn) {
    boost::system::error_code ignored;
    if (state->decide("").act == Act::close_at_once) {
      conn->client.close(ignored);
      co_return;
    }
    boost::asio::streambuf input;
    auto [head_error, head_size] = co_await boost::asio::async_read_until(conn->client, input, "\r\n\r\n", tuple);
    if (head_error) co_return;
    const std::string head(boost::asio::buffers_begin(input.data()), boost::asio::buffers_begin(input.data()) + head_size);
    // The whole request is read before any answer: a connection closed with input unread is reset,
    // and the reset would drop the answer.
    const std::size_t whole = head_size + content_length(head);
    if (input.size() < whole) {
      auto [body_error, body_size] =
          co_await boost::asio::async_read(conn->client, input, boost::asio::transfer_exactly(whole - input.size()), tuple);
      if (body_error) co_return;
    }
    const std::string method = head.substr(0, head.find(' '));
    state->methods.push_back(method);
    const Answer answer = state->decide(method);
    switch (answer.act) {
      case Act::pass: {
        auto [connect_error] = co_await conn->server.async_connect(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), state->server_port), tuple);
        if (connect_error) break;
        auto [write_error, written] = co_await boost::asio::async_write(conn->server, input.data(), tuple);
        if (write_error) break;
        boost::asio::co_spawn(conn->client.get_executor(), net::testing::relay_one_way(conn, conn->server, conn->client), boost::asio::detached);
        co_await net::testing::relay_one_way(conn, conn->client, conn->server);
        co_return;  // the other direction closes what is left
      }
      case Act::answer: {
        const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                  " Gateway Says\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)co_await boost::asio::async_write(conn->client, boost::asio::buffer(reply), tuple);
        conn->client.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      case Act::close:
      case Act::close_at_once:  // asked once the request is read: closes it then
        conn->client.shutdown(tcp::socket::shutdown_both, ignored);
        break;
      case Act::reset:
        conn->client.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        break;
      case Act::hold: {
        std::array<char, 512> sink;
        while (!state->stopped) {
          auto [error, got] = co_await conn->client.async_read_some(boost::asio::buffer(sink), tuple);
          if (error) break;
        }
        break;
      }
    }
    conn->client.close(ignored);
  }

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    while (!state->stopped) {
      auto [error, socket] = co_await state->acceptor.async_accept(tuple);
      if (error) break;
      auto conn = std::make_shared<Conn>(std::move(socket));
      state->open.push_back(conn);
      boost::asio::co_spawn(state->acceptor.get_executor(), serve(state, conn), boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace mcp::testing
