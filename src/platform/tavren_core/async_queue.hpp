// A first-in first-out queue between tasks: producers push without waiting, or put and wait while
// the queue holds as many items as its bound; a consumer awaits the next item. Closing ends the
// stream of items, optionally with an error that the consumer receives after the items pushed
// before it.
//
// Threads: push, close, closed and size may be called from any thread at once (an emitter that
// runs on several io threads, a stream writer handed to a worker thread); the items are guarded
// by a mutex. One consumer pops at a time, and is resumed on its own loop, as a producer that
// waits in put is on its own.
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "host/sync.hpp"
#include "host/task.hpp"

namespace tavren_core {

template <class T>
class AsyncQueue {
 public:
  // `bound`: the most items put() lets wait for the consumer; 0 for no bound.
  explicit AsyncQueue(std::size_t bound = 0) : bound_(bound) {}

  // Takes the bound away: from here on put() pushes at once, a put that waits included, for a
  // producer that must go on to its end whether or not its consumer reads on.
  void lift_bound() {
    {
      std::lock_guard guard(lock_);
      bound_ = 0;
    }
    room_.set();
  }

  // Dropped silently once the queue is closed.
  void push(T item) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    ready_.set();
  }
  // Pushes `item` once the queue holds fewer items than its bound; dropped silently once the
  // queue is closed, also while it waits.
  host::Task<> put(T item) {
    while (!push_if_room(item)) co_await room_.wait();
  }
  // Ends the queue; a second close keeps the first outcome.
  void close(std::exception_ptr error = nullptr) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
      error_ = std::move(error);
    }
    ready_.set();
    room_.set();
  }
  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return items_.size();
  }

  // The next item; std::nullopt once the queue is closed and drained (or the close error).
  host::Task<std::optional<T>> pop() {
    for (;;) {
      if (std::optional<Taken> taken = take()) {
        if (taken->bounded) room_.set();
        if (taken->error) std::rethrow_exception(taken->error);
        co_return std::move(taken->item);
      }
      co_await ready_.wait();
    }
  }

 private:
  struct Taken {
    std::optional<T> item;
    std::exception_ptr error;
    bool bounded = false;  // a bounded queue's pop makes room for a put that waits
  };

  // Pushes `item` when the queue is below its bound (drops it when the queue is closed), in one
  // hold of the lock, so that two producers cannot both take the last place. False when the queue
  // is full: the room event is then cleared under the lock, so that a pop from another thread
  // after it sets it again.
  bool push_if_room(T& item) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return true;
      if (bound_ != 0 && items_.size() >= bound_) {
        room_.clear();
        return false;
      }
      items_.push_back(std::move(item));
    }
    ready_.set();
    return true;
  }

  // The front item or the end; nothing while the queue is empty and open, and then the event is
  // cleared under the lock, so that a push from another thread after it sets it again.
  std::optional<Taken> take() {
    std::lock_guard guard(lock_);
    if (!items_.empty()) {
      Taken taken{std::optional<T>(std::move(items_.front())), nullptr, bound_ != 0};
      items_.pop_front();
      return taken;
    }
    if (closed_) return Taken{std::nullopt, std::exchange(error_, nullptr)};
    ready_.clear();
    return std::nullopt;
  }

  mutable std::mutex lock_;
  std::size_t bound_;
  std::deque<T> items_;
  host::AsyncEvent ready_;
  host::AsyncEvent room_;
  bool closed_ = false;
  std::exception_ptr error_;
};

}  // namespace tavren_core
