#include "host/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/child_process_groups.hpp"
#include "host/errors.hpp"
#include "host/threads.hpp"

namespace host {

namespace {

// The handler writes the signal's number into a pipe that wait() reads: a write is all a signal
// handler may safely do, and the byte stays there until a wait takes it. Each process that
// handles its stop signals has a pipe of its own, never closed while it lives (a signal may come
// at any time), and not inherited by the programs it starts. The handling process and its pipe
// are set before the handler is installed, and changed only under `taking_over`, which a process
// holds only until it handles its signals (a process forked later never inherits it held).
std::atomic<pid_t> handling_process{0};
std::atomic<int> pipe_read_end{-1};
std::atomic<int> pipe_write_end{-1};
std::mutex taking_over;
// What the pipe is, so that a process forked later knows its ends again: by the time that process
// handles its signals it may have closed the numbers it inherited and opened files of its own
// under them (a daemon closes every descriptor from 3 up, then opens its log). Both ends of a pipe
// are one inode. Under `taking_over`.
dev_t pipe_device = 0;
ino_t pipe_inode = 0;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Objects alive now (on the main thread only).
int stop_signals_alive = 0;

// A repeat from the origin of an earlier stop signal that comes within this long of it is the
// same stop: a process that sends SIGINT and SIGTERM back to back. A person who presses Ctrl-C
// again takes 0.3 s at the least, and that press must end the process.
constexpr std::int64_t kSameStopNanoseconds = 100'000'000;

// The stop signals taken since the first object of those alive: whether one was (the stop), and
// when each origin first sent one (CLOCK_MONOTONIC, nanoseconds; 0 until then). Lock-free
// atomics, as a handler on any thread uses them. The terminal (the kernel sends its Ctrl-C) has a
// place of its own, so that a person's second Ctrl-C ends the program however many processes
// passed the stop on before; a sending process claims a place with its pid, and beyond the last,
// a new sender is the same stop.
std::atomic<bool> stop_taken{false};
std::atomic<std::int64_t> terminal_first_at{0};
struct SenderSeen {
  std::atomic<pid_t> pid{0};
  std::atomic<std::int64_t> first_at{0};
};
SenderSeen senders_seen[8];
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void forget_the_stop_signals_taken() {
  stop_taken.store(false);
  terminal_first_at.store(0);
  for (SenderSeen& seen : senders_seen) {
    seen.first_at.store(0);
    seen.pid.store(0);
  }
}

// Closes the ends of the pipe a forked process inherited, those of them it still has: a number
// that now holds another file is the process's own, and left alone. Checked before the process
// makes its own pipe, so that no end of that one can be taken for an inherited end.
void let_go_of_the_inherited_pipe() {
  for (std::atomic<int>* end : {&pipe_read_end, &pipe_write_end}) {
    const int fd = end->exchange(-1);
    struct stat now {};
    if (fd < 0 || ::fstat(fd, &now) != 0) continue;
    if (now.st_dev == pipe_device && now.st_ino == pipe_inode) ::close(fd);
  }
}

// Makes the calling process the one that handles its stop signals, with a pipe and a record of
// them of its own: in the process that makes the first object, and in a process forked from it
// that goes on as the program (a daemon that waits for its stop, a pre-forked worker that makes
// its own object). What it inherited is its parent's: the parent's pipe, which the parent reads,
// and the stops the parent was sent.
void handle_in_this_process() {
  const pid_t self = ::getpid();
  if (handling_process.load() == self) return;
  const std::lock_guard lock(taking_over);
  if (handling_process.load() == self) return;
  let_go_of_the_inherited_pipe();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw OSError("cannot create the stop signals' pipe");
  struct stat made {};
  ::fstat(ends[0], &made);
  pipe_device = made.st_dev;
  pipe_inode = made.st_ino;
  forget_the_stop_signals_taken();
  pipe_read_end.store(ends[0]);
  pipe_write_end.store(ends[1]);
  handling_process.store(self);
}

std::int64_t monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);   // safe in a signal handler
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

// When the signal's origin first sent one (0 until it does), or nullptr for a signal that is
// never someone asking again.
std::atomic<std::int64_t>* first_signal_time_of(const siginfo_t& info) {
  if (info.si_code > 0) return &terminal_first_at;
  // Whoever sends from outside the process's pid namespace shows as process 0: a container's
  // runtime that passes a Ctrl-C on and later stops the container with SIGTERM is not one sender
  // asking twice.
  if (info.si_pid == 0) return nullptr;
  for (SenderSeen& seen : senders_seen) {
    pid_t claimed = 0;
    if (seen.pid.compare_exchange_strong(claimed, info.si_pid) || claimed == info.si_pid) return &seen.first_at;
  }
  return nullptr;
}

// True when the signal's origin sent one before, longer ago than a sender's back-to-back pair:
// the stop did not end the process (a slow start, a stop that does not end), and it is asked
// again. Another origin's is the stop once more (the terminal's Ctrl-C, then a script's trap that
// passes it on, however late): it is under way already.
bool asked_again(const siginfo_t& info) {
  std::atomic<std::int64_t>* first_at = first_signal_time_of(info);
  if (first_at == nullptr) return false;
  const std::int64_t now = monotonic_nanoseconds();
  std::int64_t earlier = 0;
  if (first_at->compare_exchange_strong(earlier, now)) return false;
  return now - earlier >= kSameStopNanoseconds;
}

// From a handler: the signal's own action, with the status that says which signal it was. The
// signal is blocked while its handler runs: it is delivered as the handler returns.
void end_by_default_action(int number) {
  // Process 1 of a pid namespace (a container's entry point without an init) has no default
  // action for these signals: the kernel drops them. It ends with the status a shell gives a
  // process the signal ended.
  if (::getpid() == 1) ::_exit(128 + number);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, nullptr);
  ::raise(number);
}

extern "C" void on_stop_signal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (::getpid() != handling_process.load()) {
    // A child forked from the process (a tool body that forks, and execs later or never) has the
    // handler, its state and the pipe's write end until it execs, but the signal is its own, and
    // no stop of the parent's: it ends the child, as it would any child.
    end_by_default_action(number);
    errno = saved_errno;
    return;
  }
  if (!stop_taken.exchange(true)) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(pipe_write_end.load(), &byte, 1);
  }
  if (asked_again(*info)) {
    // Nothing of the program runs on to stop the children it leads groups for: they go first.
    detail::kill_child_process_groups();
    end_by_default_action(number);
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

Task<int> read_stop_signal() {
  // A descriptor of its own for the loop to read: the loop's closes it, the pipe stays.
  const int watched = ::fcntl(pipe_read_end.load(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw OSError("cannot watch the stop signals' pipe");
  boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor, watched);
  // One read that waits for its byte: a wait and then a read would leave the byte's readiness to
  // whichever thread of the loop saw it first.
  unsigned char number = 0;
  co_await translate_cancellation(
      boost::asio::async_read(readable, boost::asio::buffer(&number, 1), boost::asio::use_awaitable));
  co_return number;
}

}  // namespace

StopSignals::StopSignals() {
  handle_in_this_process();
  if (stop_signals_alive++ == 0) {
    // What an earlier object was sent and did not wait for is not a stop of this one; what an
    // object that lives on was sent is (this one nests in it).
    drain(pipe_read_end.load());
    forget_the_stop_signals_taken();
  }
  struct sigaction action {};
  action.sa_sigaction = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGINT, &action, &previous_interrupt_);
  ::sigaction(SIGTERM, &action, &previous_terminate_);
  // Only now: a signal already pending is delivered here, to the handler.
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, &previous_mask_);
  // User code that a library thread starts a thread for takes the signals as the program now does.
  detail::note_program_signal_mask();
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
  detail::note_program_signal_mask();
  --stop_signals_alive;
}

Task<int> StopSignals::wait() {
  // At the call, not when the task first runs: a stop signal that comes to a daemon between the
  // two is its own stop.
  handle_in_this_process();
  return read_stop_signal();
}

}  // namespace host
