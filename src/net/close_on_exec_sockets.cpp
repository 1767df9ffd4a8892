#include "net/close_on_exec_sockets.hpp"

#include <fcntl.h>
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
  boost::system::error_code ec;
  // With the non-blocking mode of the caller's own set, Asio's asynchronous accept would answer
  // would_block at once instead of waiting.
  if (acceptor.non_blocking()) acceptor.non_blocking(false, ec);
  if (ec) co_return std::make_tuple(ec, tcp::socket(executor));
  // Asio's accept tries at once and, when nobody waits, queues its wait under the lock the
  // reactor takes for the socket's readiness: a client that comes in between is never missed,
  // however many threads run the loop. It accepts without close-on-exec, which is set at once;
  // a child started in that instant does not keep the socket either, as every child closes all
  // but its standard streams when it starts.
  auto [accept_error, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
  ec = accept_error;
  if (!ec) {
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      ec.assign(errno, boost::system::system_category());
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
  co_return std::make_tuple(ec, std::move(socket));
}

}  // namespace net::detail
