// Event loops for tests, each run by a thread of its own, as a server's io threads are. The loops
// run until the object is destroyed, which waits for their threads.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/task.hpp"

namespace host::testing {

class LoopThreads {
 public:
  explicit LoopThreads(int count) {
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  ~LoopThreads() {
    guards_.clear();
    for (auto& thread : threads_) thread.join();
  }

  Executor at(int i) { return contexts_[static_cast<std::size_t>(i)]->get_executor(); }
  std::thread::id thread_of(int i) const { return threads_[static_cast<std::size_t>(i)].get_id(); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace host::testing
