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

#include "net/testing/scripted_peer.hpp"

namespace net::testing {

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
  int connections() { return on_peer([this] { return peer_.connections(); }); }
  bool saw_client_close() { return on_peer([this] { return peer_.saw_client_close(); }); }

 private:
  template <class F>
  auto on_peer(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> job(std::move(f));
    auto answer = job.get_future();
    boost::asio::post(io_, [&job] { job(); });
    return answer.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ScriptedPeer peer_;
  std::thread thread_;
};

}  // namespace net::testing
