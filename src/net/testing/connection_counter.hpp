// Test support: a TCP relay on 127.0.0.1 (port chosen by the system) in front of a server, which
// counts the connections its clients open and sees each of them closed by its client. Point the
// client at base_url() instead of the server's address.
//
//   ConnectionCounter counter(co_await boost::asio::this_coro::executor, server.port());
//   ... requests to counter.base_url() ...
//   EXPECT_EQ(counter.accepted(), 1);
//   EXPECT_TRUE(co_await counter.all_closed(5.0));
//
// Build it, use it and destroy it on one loop; the destructor ends every relayed connection.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/testing/tcp_relay.hpp"

namespace net::testing {

class ConnectionCounter {
 public:
  ConnectionCounter(boost::asio::any_io_executor executor, std::uint16_t upstream_port)
      : state_(std::make_shared<State>(executor, upstream_port)), port_(state_->acceptor.local_endpoint().port()) {
    boost::asio::co_spawn(executor, accept_loop(state_), boost::asio::detached);
  }
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;
  ~ConnectionCounter() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->links) {
      if (auto link = weak.lock()) link->close();
    }
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections clients opened so far.
  int accepted() const { return state_->accepted; }
  // Of those, the ones their client has closed.
  int closed_by_client() const { return state_->closed_by_client; }
  // True once every connection accepted so far has been closed by its client; false when
  // `seconds` pass first.
  host::Task<bool> all_closed(double seconds) {
    const std::shared_ptr<State> state = state_;
    try {
      co_await host::wait_for(wait_until_closed(state), seconds);
    } catch (const host::TimeoutError&) {
      co_return false;
    }
    co_return true;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  using Link = RelayLink;

  struct State {
    State(boost::asio::any_io_executor executor, std::uint16_t port)
        : acceptor(executor, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), upstream_port(port) {}
    tcp::acceptor acceptor;
    std::uint16_t upstream_port;
    std::vector<std::weak_ptr<Link>> links;
    int accepted = 0;
    int closed_by_client = 0;
    host::AsyncEvent changed;   // set at every close a client makes
  };

  static host::Task<void> wait_until_closed(std::shared_ptr<State> state) {
    while (state->closed_by_client < state->accepted) {
      state->changed.clear();
      co_await state->changed.wait();
    }
  }

  // Client to server. The client's end of the connection ends the link: both sides are closed,
  // so the server sees the client leave as it would without the relay.
  static host::Task<void> client_to_server(std::shared_ptr<State> state, std::shared_ptr<Link> link) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    char buffer[16 * 1024];
    bool client_left = false;
    while (true) {
      auto [read_error, got] = co_await link->client.async_read_some(boost::asio::buffer(buffer), tuple);
      if (read_error) {
        // Not the relay's own closing (at its end).
        client_left = link->client.is_open();
        break;
      }
      auto [write_error, written] = co_await boost::asio::async_write(link->server, boost::asio::buffer(buffer, got), tuple);
      if (write_error) break;
    }
    if (client_left) {
      ++state->closed_by_client;
      state->changed.set();
    }
    link->close();
  }

  static host::Task<void> accept_loop(std::shared_ptr<State> state) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    const tcp::endpoint upstream(boost::asio::ip::make_address("127.0.0.1"), state->upstream_port);
    while (true) {
      auto [accept_error, socket] = co_await state->acceptor.async_accept(tuple);
      if (accept_error) break;
      ++state->accepted;
      auto link = std::make_shared<Link>(std::move(socket));
      state->links.push_back(link);
      auto [connect_error] = co_await link->server.async_connect(upstream, tuple);
      if (connect_error) {
        link->close();
        continue;
      }
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, client_to_server(state, link), boost::asio::detached);
      boost::asio::co_spawn(executor, relay_one_way(link, link->server, link->client), boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace net::testing
