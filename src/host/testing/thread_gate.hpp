// Tests: holds the first thread that reaches a point until the test opens the gate, so that a
// test fixes the order in which threads pass that point (never a sleep).
//
//   ThreadGate gate;
//   std::thread a([&] { ...; gate.hold(); ... });   // waits in hold() until open()
//   gate.wait_reached();                           // a is now held
//   ... let another thread run ...
//   gate.open();
#pragma once

#include <condition_variable>
#include <mutex>

namespace host::testing {

class ThreadGate {
 public:
  // The first call waits until open(); later calls pass at once.
  void hold() {
    std::unique_lock guard(lock_);
    if (reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  void wait_reached() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return reached_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace host::testing
