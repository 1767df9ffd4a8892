// Locks and events for tasks, also for tasks on different loops (a server's io threads).
//
// AsyncLock and AsyncEvent may be used from several threads at once: their state is guarded by a
// mutex, and a waiter is always resumed on its own loop.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/task.hpp"

namespace host {

// A mutual-exclusion lock for tasks, granted first come, first served, not re-entrant. A waiter
// that is cancelled leaves the queue; unlocking hands the lock straight to the next waiter.
// Thread-safe; unlock() may come from another thread than lock().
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
  bool locked() const noexcept;

 private:
  // With mutex_ held.
  void drop_cancelled_waiters() noexcept;

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::WaitNodePtr> waiters_;
};

// An event flag tasks can wait for. Thread-safe: set() may wake waiters on other loops.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  ~AsyncEvent();

  // Sets the flag and wakes every waiter.
  void set();
  void clear() noexcept;
  bool is_set() const noexcept;
  // Returns at once when set, else waits for set().
  Task<> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<detail::WaitNodePtr> waiters_;
};

// Runs `task` as a task of its own on `loop` (with a copy of the current context) and waits for
// it from here: for state that belongs to one loop's thread (a task's handles, say) when the
// caller may run on another. Cancelling the caller cancels the task and waits for its end.
Task<> run_on(Executor loop, Task<> task);

}  // namespace host
