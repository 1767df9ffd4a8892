// Starting the threads the library runs on its own (worker pools, the MCP sessions loop, relays,
// server io threads, one-off workers of blocking calls, the telemetry sender).
//
// Such a thread begins with SIGINT and SIGTERM blocked, whatever the thread that starts it has:
// a stop signal then goes to one of the program's own threads (the one waiting for it, see
// StopSignals), never to a library thread that would take it with its default action.
#pragma once

#include <thread>
#include <utility>

namespace host {

namespace detail {

// Blocks SIGINT and SIGTERM on the calling thread for the scope's life (a thread started
// meanwhile inherits the mask), then restores the thread's mask as it was.
class StopSignalsBlockedHere {
 public:
  StopSignalsBlockedHere() noexcept;
  ~StopSignalsBlockedHere();
  StopSignalsBlockedHere(const StopSignalsBlockedHere&) = delete;
  StopSignalsBlockedHere& operator=(const StopSignalsBlockedHere&) = delete;

 private:
  alignas(8) unsigned char saved_[128];  // the caller's sigset_t
  bool restore_ = false;
};

}  // namespace detail

// A std::thread running `fn`, started with the stop signals blocked.
template <class F>
std::thread start_thread(F&& fn) {
  detail::StopSignalsBlockedHere blocked;
  return std::thread(std::forward<F>(fn));
}

}  // namespace host
