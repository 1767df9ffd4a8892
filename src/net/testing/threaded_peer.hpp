// A ScriptedPeer whose loop runs on a thread of its own, for blocking clients and benchmarks: the
// caller's thread makes the requests while the peer answers. Its counters are read on the peer's
// thread. Stops when destroyed.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/testing/scripted_peer.hpp"

namespace net::testing {

// Runs `f` on the thread that runs `io` and returns its result, waiting for it on a thread that
// runs no loop: for reading what a peer on a thread of its own has counted.
template <class F>
auto call_on(boost::asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> job(std::move(f));
  auto answer = job.get_future();
  boost::asio::post(io, [&job] { job(); });
  return answer.get();
}

class ThreadedPeer {
 public:
  explicit ThreadedPeer(ScriptedPeer::Script script, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : work_(io_.get_executor()), peer_(io_.get_executor(), std::move(script), std::move(tls)),
        thread_([this] { io_.run(); }) {}
  ThreadedPeer(const ThreadedPeer&) = delete;
  ThreadedPeer& operator=(const ThreadedPeer&) = delete;
  ~ThreadedPeer() {
    boost::asio::post(io_, [this] { peer_.stop(); });
    work_.reset();
    thread_.join();
  }

  std::uint16_t port() const { return peer_.port(); }
  std::string url(const std::string& path = "/") const { return peer_.url(path); }
  int connections() { return call_on(io_, [this] { return peer_.connections(); }); }
  bool saw_client_close() { return call_on(io_, [this] { return peer_.saw_client_close(); }); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ScriptedPeer peer_;
  std::thread thread_;
};

}  // namespace net::testing
