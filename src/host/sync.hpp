// Locks and events for tasks on one loop.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "host/task.hpp"

namespace host {

// A mutual-exclusion lock for tasks, granted first come, first served, not re-entrant. A waiter
// that is cancelled leaves the queue; unlocking hands the lock straight to the next waiter.
class AsyncLock {
 public:
  // Unlocks on destruction unless released earlier.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) noexcept : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  Task<> lock();
  Task<Guard> scoped_lock();
  bool try_lock() noexcept;
  void unlock() noexcept;
  bool locked() const noexcept { return locked_; }

 private:
  void drop_cancelled_waiters() noexcept;

  bool locked_ = false;
  std::deque<detail::WaitNodePtr> waiters_;
};

// An event flag tasks can wait for.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  ~AsyncEvent();

  // Sets the flag and wakes every waiter.
  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // Returns at once when set, else waits for set().
  Task<> wait();

 private:
  bool set_ = false;
  std::vector<detail::WaitNodePtr> waiters_;
};

}  // namespace host
