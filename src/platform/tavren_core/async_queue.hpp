// An unbounded first-in first-out queue between tasks of one loop: producers push without
// waiting, a consumer awaits the next item. Closing ends the stream of items, optionally with an
// error that the consumer receives after the items pushed before it.
#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "host/sync.hpp"
#include "host/task.hpp"

namespace tavren_core {

template <class T>
class AsyncQueue {
 public:
  // Dropped silently once the queue is closed.
  void push(T item) {
    if (closed_) return;
    items_.push_back(std::move(item));
    ready_.set();
  }
  // Ends the queue; a second close keeps the first outcome.
  void close(std::exception_ptr error = nullptr) {
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
    ready_.set();
  }
  bool closed() const noexcept { return closed_; }
  std::size_t size() const noexcept { return items_.size(); }

  // The next item; std::nullopt once the queue is closed and drained (or the close error).
  host::Task<std::optional<T>> pop() {
    while (items_.empty() && !closed_) {
      ready_.clear();
      co_await ready_.wait();
    }
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      co_return std::optional<T>(std::move(item));
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    co_return std::nullopt;
  }

 private:
  std::deque<T> items_;
  host::AsyncEvent ready_;
  bool closed_ = false;
  std::exception_ptr error_;
};

}  // namespace tavren_core
