// Sockets that no child process inherits. Asio opens and accepts sockets without close-on-exec;
// a listening socket or a connection that leaks into a child outlives our closing it there: the
// port goes on listening (new clients connect and hang instead of being refused), and a child
// that lingers keeps it bound, so the program cannot listen on it again. Each is made
// close-on-exec as it is created, not a moment later: another thread may start a program at any
// time. (An accepted socket is the exception: Asio accepts, the flag is set right after, and a
// child started in between closes it at its start as it closes every descriptor above 2.)
//
// Threads: each call works on the socket it is given, on that socket's loop.
#pragma once

#include <tuple>

#include <boost/asio/ip/tcp.hpp>

#include "host/task.hpp"

namespace net::detail {

// Opens `socket` (closed) for `protocol`, close-on-exec.
void open_close_on_exec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& ec);
void open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& ec);

// The next connection of `acceptor`, close-on-exec, as a socket on `executor`. Waits on the
// acceptor's loop, which may be run by several threads (the acceptor then used from a strand);
// ends with the acceptor's error (operation_aborted once it is closed).
host::Task<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_close_on_exec(
    boost::asio::ip::tcp::acceptor& acceptor, const host::Executor& executor);

}  // namespace net::detail
