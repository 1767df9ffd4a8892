// Tests: threads note their arrival at a point, and may wait there until the test opens the way;
// the test waits until a number of them have arrived. Every wait is bounded, so that a fault
// shows as a failed expectation rather than a hang.
//
//   Arrivals slow;
//   ... bodies run `slow.hold()` ...
//   ASSERT_TRUE(slow.wait_for(64));   // 64 of them are held now
//   ... check what must happen meanwhile ...
//   slow.open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace host::testing {

class Arrivals {
 public:
  // Counts the caller in.
  void arrive() {
    const std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  // Counts the caller in and waits until open() (false when `seconds` passed first).
  bool hold(double seconds = 30) {
    std::unique_lock guard(lock_);
    ++count_;
    changed_.notify_all();
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return open_; });
  }
  // Waits until `n` have arrived (false when `seconds` passed first).
  bool wait_for(std::size_t n, double seconds = 10) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return count_ >= n; });
  }
  void open() {
    const std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t count() const {
    const std::lock_guard guard(lock_);
    return count_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  bool open_ = false;
};

}  // namespace host::testing
