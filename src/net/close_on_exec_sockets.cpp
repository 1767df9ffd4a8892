#include "net/close_on_exec_sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int close_on_exec_socket(const tcp& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  return fd;
}

template <class Socket>
void open_into(Socket& socket, const tcp& protocol, boost::system::error_code& ec) {
  ec.clear();
  const int fd = close_on_exec_socket(protocol, ec);
  if (fd < 0) return;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

void open_close_on_exec(tcp::socket& socket, const tcp& protocol, boost::system::error_code& ec) {
  open_into(socket, protocol, ec);
}

void open_close_on_exec(tcp::acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec) {
  open_into(acceptor, protocol, ec);
}

host::Task<std::tuple<boost::system::error_code, tcp::socket>> accept_close_on_exec(tcp::acceptor& acceptor,
                                                                                    const host::Executor& executor) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // Readiness can be stale (a client that gave up in the queue): the accept itself must not wait.
  acceptor.native_non_blocking(true, ec);
  while (!ec) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const tcp protocol = acceptor.local_endpoint(ec).protocol();
      if (!ec) socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  co_return std::make_tuple(ec, std::move(socket));
}

}  // namespace net::detail
