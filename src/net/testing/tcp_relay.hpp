// One connection that a test relay stands in the middle of: the socket it accepted from the client
// and the one it opened to the server, and the copying of one direction of it.
#pragma once

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/task.hpp"

namespace net::testing {

struct RelayLink {
  using tcp = boost::asio::ip::tcp;
  explicit RelayLink(tcp::socket client_side) : client(std::move(client_side)), server(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

// Copies what `from` reads to `to` until `from` ends or either side fails, then passes the end on
// as a half-close of `to`: the other direction goes on. `held` keeps the link's sockets meanwhile.
inline host::Task<void> relay_one_way(std::shared_ptr<RelayLink> /*held*/, boost::asio::ip::tcp::socket& from,
                                      boost::asio::ip::tcp::socket& to) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::array<char, 16 * 1024> piece;
  while (true) {
    auto [read_error, got] = co_await from.async_read_some(boost::asio::buffer(piece), tuple);
    if (read_error) break;
    auto [write_error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(piece.data(), got), tuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace net::testing
