// (Apart from the tests that use it: the kernel's tcp_info, which has the count, clashes with the
// C library's socket headers that Asio includes.)
#include "net/testing/tcp_segments.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace net::testing {

int data_segments_received(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  if (size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return -1;
  return static_cast<int>(info.tcpi_data_segs_in);
}

}  // namespace net::testing
