#include "host/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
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

// Set before the handler is installed; a lock-free atomic, as a handler on any thread reads it.
std::atomic<int> stop_signal_pipe_write_end{-1};

extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!::write(stop_signal_pipe_write_end.load(std::memory_order_relaxed), &byte, 1);
  errno = saved_errno;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The next signal number in the pipe, or 0 when there is none yet.
int take_signal(int fd) {
  unsigned char number = 0;
  return ::read(fd, &number, 1) == 1 ? number : 0;
}

}  // namespace

StopSignals::StopSignals() {
  const SelfPipe& pipe = self_pipe();
  // What an earlier object was sent and did not wait for is not a stop of this one.
  while (take_signal(pipe.read_end) != 0) {
  }
  stop_signal_pipe_write_end.store(pipe.write_end, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_interrupt_);
  ::sigaction(SIGTERM, &action, &previous_terminate_);
  // Only now: a signal already pending is delivered here, to the handler.
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_interrupt_, nullptr);
  ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

Task<int> StopSignals::wait() {
  const int read_end = self_pipe().read_end;
  // A descriptor of its own for the loop to watch: the loop's closes it, the pipe stays.
  const int watched = ::fcntl(read_end, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw OSError("cannot watch the stop signals' pipe");
  boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor, watched);
  while (true) {
    if (const int number = take_signal(read_end)) co_return number;
    co_await translate_cancellation(
        readable.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable));
  }
}

}  // namespace host
