// Tests: what a stopping server makes of requests sent just before it stops. A thread of its own
// opens one connection per request, writes each request whole, says so, and then reads every
// connection until the server closes it: each gets the bytes it was answered with, or nothing
// when the server closed it first. Bounded: every read gives up after `limit` seconds.
//
// Threads: the burst runs on its own thread; `written` may be awaited on any loop; replies()
// blocks until the thread is done.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/sync.hpp"

namespace net::testing {

class RequestBurst {
 public:
  RequestBurst(std::uint16_t port, std::vector<std::string> requests, double limit = 10.0)
      : requests_(std::move(requests)), replies_(requests_.size()) {
    thread_ = std::thread([this, port, limit] { run(port, limit); });
  }
  RequestBurst(const RequestBurst&) = delete;
  RequestBurst& operator=(const RequestBurst&) = delete;
  ~RequestBurst() {
    if (thread_.joinable()) thread_.join();
  }

  // Set once every request is written (or could not be).
  host::AsyncEvent written;

  const std::vector<std::string>& replies() {
    if (thread_.joinable()) thread_.join();
    return replies_;
  }

 private:
  void run(std::uint16_t port, double limit) {
    std::vector<int> sockets;
    for (const std::string& request : requests_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval timeout{static_cast<time_t>(limit), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
          const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      sockets.push_back(fd);
    }
    written.set();
    char buffer[4096];
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      for (ssize_t n; (n = ::recv(sockets[i], buffer, sizeof buffer, 0)) > 0;) replies_[i].append(buffer, static_cast<std::size_t>(n));
      ::close(sockets[i]);
    }
  }

  std::vector<std::string> requests_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

// Per kind of request: how many were answered (and how many of those with 503), and how many
// met a closed connection.
struct BurstTally {
  int answered = 0;
  int unavailable = 0;
  int closed = 0;
};

inline void count_reply(BurstTally& tally, const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) {
    ++tally.closed;
    return;
  }
  ++tally.answered;
  if (reply.rfind("HTTP/1.1 503", 0) == 0) ++tally.unavailable;
}

inline std::string describe(const std::map<std::string, BurstTally>& tallies) {
  std::string out;
  for (const auto& [kind, t] : tallies)
    out += kind + ": " + std::to_string(t.answered) + " answered (" + std::to_string(t.unavailable) + " of them 503), " +
           std::to_string(t.closed) + " closed\n";
  return out;
}

}  // namespace net::testing
