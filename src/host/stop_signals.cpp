#include "host/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"

namespace host {

namespace {

// The handler writes the signal's number into a pipe that wait() reads: a write is all a signal
// handler may safely do, and the byte stays there until a wait takes it. Made once, never closed
// (a signal may come at any time until the process ends); not inherited by child processes.
struct SelfPipe {
  int read_end = -1;
  int write_end = -1;
};

const SelfPipe& self_pipe() {
  static const SelfPipe pipe = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw OSError("cannot create the stop signals' pipe");
    return SelfPipe{ends[0], ends[1]};
  }();
  return pipe;
}

// Set before the handler is installed; lock-free atomics, as a handler on any thread uses them.
std::atomic<int> stop_signal_pipe_write_end{-1};
std::atomic<int> stop_signals_taken{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  if (stop_signals_taken.fetch_add(1, std::memory_order_relaxed) > 0) {
    // A second stop: the first did not end the process (a slow start, a stop that does not end),
    // so the signal's own action ends it now, with the status that says which signal it was. The
    // signal is blocked while its handler runs: it is delivered as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    ::raise(number);
  } else {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(stop_signal_pipe_write_end.load(std::memory_order_relaxed), &byte, 1);
  }
  errno = saved_errno;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Empties the pipe (non-blocking).
void drain(int fd) {
  unsigned char number = 0;
  while (::read(fd, &number, 1) == 1) {
  }
}

}  // namespace

StopSignals::StopSignals() {
  const SelfPipe& pipe = self_pipe();
  // What an earlier object was sent and did not wait for is not a stop of this one.
  drain(pipe.read_end);
  stop_signals_taken.store(0, std::memory_order_relaxed);
  stop_signal_pipe_write_end.store(pipe.write_end, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_interrupt_);
  ::sigaction(SIGTERM, &action, &previous_terminate_);
  // Only now: a signal already pending is delivered here, to the handler.
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, &previous_mask_);
}

StopSignals::~StopSignals() {
  // Blocked again first where they were: a signal that comes during the rest of the exit then
  // waits, as the parent meant, instead of meeting the default action put back below.
  sigset_t blocked_before;
  sigemptyset(&blocked_before);
  for (const int number : {SIGINT, SIGTERM})
    if (sigismember(&previous_mask_, number) == 1) sigaddset(&blocked_before, number);
  ::pthread_sigmask(SIG_BLOCK, &blocked_before, nullptr);
  ::sigaction(SIGINT, &previous_interrupt_, nullptr);
  ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

Task<int> StopSignals::wait() {
  // A descriptor of its own for the loop to read: the loop's closes it, the pipe stays.
  const int watched = ::fcntl(self_pipe().read_end, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw OSError("cannot watch the stop signals' pipe");
  boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor, watched);
  // One read that waits for its byte: a wait and then a read would leave the byte's readiness to
  // whichever thread of the loop saw it first.
  unsigned char number = 0;
  co_await translate_cancellation(
      boost::asio::async_read(readable, boost::asio::buffer(&number, 1), boost::asio::use_awaitable));
  co_return number;
}

}  // namespace host
