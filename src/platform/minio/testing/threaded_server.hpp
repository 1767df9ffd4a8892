// An HTTP server on 127.0.0.1 (port chosen by the system) whose loop runs on a thread of its own,
// so that tests can call blocking clients against it. Stops when destroyed.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/sync.hpp"
#include "host/task.hpp"

#include "net/http_server.hpp"

namespace minio::testing {

class ThreadedServer {
 public:
  explicit ThreadedServer(std::vector<net::Route> routes) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, routes = std::move(routes), &ready]() mutable {
      host::run_blocking(serve(std::move(routes), ready));
    });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    try {
      started.get();
    } catch (...) {
      thread_.join();  // serve() has returned already
      throw;
    }
  }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;
  ~ThreadedServer() {
    boost::asio::post(executor_, [this] { stop_->set(); });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "127.0.0.1:<port>", the endpoint form of an S3 client.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  host::Task<void> serve(std::vector<net::Route> routes, std::promise<void>& ready) {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_routes(std::move(routes));
    host::AsyncEvent stop;
    try {
      server.listen("127.0.0.1", 0);
    } catch (...) {
      ready.set_exception(std::current_exception());
      co_return;
    }
    port_ = server.port();
    executor_ = co_await boost::asio::this_coro::executor;
    stop_ = &stop;
    ready.set_value();
    co_await stop.wait();
    co_await server.stop();
  }

  std::thread thread_;
  host::Executor executor_;
  host::AsyncEvent* stop_ = nullptr;
  std::uint16_t port_ = 0;
};

// Requests seen by a fake, kept for the test thread to inspect.
class RequestLog {
 public:
  void add(const net::ServerRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::vector<net::ServerRequest> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<net::ServerRequest> requests_;
};

}  // namespace minio::testing
