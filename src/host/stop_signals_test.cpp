#include "host/stop_signals.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process_groups.hpp"
#include "host/testing/run_task.hpp"

namespace host {
namespace {

// The thread's mask and the two signals' dispositions as they were, put back when it goes.
class SavedSignalState {
 public:
  SavedSignalState() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    ::sigaction(SIGINT, nullptr, &interrupt_);
    ::sigaction(SIGTERM, nullptr, &terminate_);
  }
  SavedSignalState(const SavedSignalState&) = delete;
  SavedSignalState& operator=(const SavedSignalState&) = delete;
  ~SavedSignalState() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGTERM, &terminate_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_{};
  struct sigaction interrupt_ {};
  struct sigaction terminate_ {};
};

bool blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// True when a wait has nothing to take: it goes on until cancelled.
Task<bool> nothing_to_take(StopSignals& signals) {
  try {
    co_await wait_for(signals.wait(), 0.05);
  } catch (const TimeoutError&) {
    co_return true;
  }
  co_return false;
}

// Inherited blocked, with SIGINT ignored and a SIGTERM already pending: the pending signal goes to
// the handler (the default action would end this test) and is kept until a wait takes it; what
// the process had before (the signals blocked, SIGINT ignored) comes back with the object's end,
// so that a signal during the rest of the exit waits as the parent meant. A signal an object took
// and nobody waited for is not a stop of a later object.
TEST(StopSignals, TakesOverBlockedIgnoredAndPendingSignalsAndPutsBackWhatItFound) {
  SavedSignalState saved;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGINT, SIG_IGN);
  ::raise(SIGTERM);
  {
    StopSignals signals;
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    testing::run([&]() -> Task<> {
      EXPECT_EQ(co_await signals.wait(), SIGTERM);
      EXPECT_TRUE(co_await nothing_to_take(signals));
    }());
  }
  EXPECT_TRUE(blocked(SIGINT));
  EXPECT_TRUE(blocked(SIGTERM));
  struct sigaction interrupt {};
  ::sigaction(SIGINT, nullptr, &interrupt);
  EXPECT_EQ(interrupt.sa_handler, SIG_IGN);
  {
    StopSignals unwaited;
    ::raise(SIGINT);
  }
  StopSignals later;
  testing::run([&]() -> Task<> {
    EXPECT_TRUE(co_await nothing_to_take(later));
    ::raise(SIGINT);
    EXPECT_EQ(co_await later.wait(), SIGINT);
  }());
}

// One stop may come as two signals (a Ctrl-C to the process group, passed on by a parent as
// SIGTERM): the repeat at once is the same stop, not the default action, and leaves nothing more
// to wait for. An object made while another lives nests in it: it waits for the stop the first
// took, and at its end leaves the first's handler in place.
TEST(StopSignals, ARepeatAtOnceIsTheSameStopAndANestedObjectWaitsForTheStopBeforeIt) {
  SavedSignalState saved;
  StopSignals outer;
  struct sigaction taken_over {};
  ::sigaction(SIGINT, nullptr, &taken_over);
  ::raise(SIGINT);
  ::raise(SIGTERM);
  {
    StopSignals nested;
    testing::run([&]() -> Task<> {
      EXPECT_EQ(co_await nested.wait(), SIGINT);
      EXPECT_TRUE(co_await nothing_to_take(nested));
    }());
  }
  struct sigaction interrupt {};
  ::sigaction(SIGINT, nullptr, &interrupt);
  EXPECT_EQ(interrupt.sa_handler, taken_over.sa_handler);
  EXPECT_FALSE(blocked(SIGINT));
}

// Where a stop signal comes from, as the handler tells them apart.
enum class Origin {
  terminal,         // the INTR character typed on the controlling terminal: sent by the kernel
  this_process,     // raise()
  another_process,  // kill() by a process of its own, a new one each time
};

std::string origin_name(Origin origin) {
  switch (origin) {
    case Origin::terminal: return "the terminal";
    case Origin::this_process: return "this process";
    case Origin::another_process: return "another process";
  }
  return "?";
}

// A pseudo-terminal that the calling process takes as its controlling terminal, in a session of
// its own, so that the terminal's SIGINT reaches it (and nothing else of the test's).
class ControllingTerminal {
 public:
  ControllingTerminal() {
    ::setsid();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::_Exit(3);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_CLOEXEC);
    if (slave_ < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) std::_Exit(3);
    termios settings{};
    ::tcgetattr(slave_, &settings);
    settings.c_lflag |= ISIG | ECHO;
    ::tcsetattr(slave_, TCSANOW, &settings);
    interrupt_ = static_cast<char>(settings.c_cc[VINTR]);
  }
  ControllingTerminal(const ControllingTerminal&) = delete;
  ControllingTerminal& operator=(const ControllingTerminal&) = delete;

  // Types Ctrl-C; returns once SIGINT has been taken: the line discipline echoes the character
  // after it has sent the signal, and a signal to a process with one thread is handled before
  // the read that waits for the echo returns.
  void type_interrupt() {
    if (::write(master_, &interrupt_, 1) != 1) std::_Exit(3);
    char echo[8];
    if (::read(master_, echo, sizeof echo) <= 0) std::_Exit(3);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  char interrupt_ = '\x03';
};

// Sends `signal` from `origin`; returns once the process has taken it.
void send_stop_signal(ControllingTerminal& terminal, Origin origin, int signal) {
  switch (origin) {
    case Origin::terminal:
      if (signal != SIGINT) std::_Exit(3);
      terminal.type_interrupt();
      return;
    case Origin::this_process:
      ::raise(signal);
      return;
    case Origin::another_process: {
      const pid_t sender = ::fork();
      if (sender == 0) {
        ::kill(::getppid(), signal);
        ::_exit(0);
      }
      // Taken before the wait returns: the signal interrupts it.
      ::waitpid(sender, nullptr, 0);
      return;
    }
  }
}

struct Sent {
  Origin origin;
  int signal;
  std::chrono::milliseconds after;  // since the signal before
};

// What the death test's child does: takes the signals, gets them one after the other, and exits
// 0 when the first was the one stop to wait for and nothing followed it.
[[noreturn]] void stop_signals_in_turn(const std::vector<Sent>& sent) {
  ControllingTerminal terminal;
  StopSignals signals;
  for (const Sent& one : sent) {
    std::this_thread::sleep_for(one.after);
    send_stop_signal(terminal, one.origin, one.signal);
  }
  bool one_stop = false;
  testing::run([&]() -> Task<> {
    one_stop = co_await signals.wait() == sent.front().signal && co_await nothing_to_take(signals);
  }());
  std::_Exit(one_stop ? 0 : 1);
}

// A repeat of the stop from another origin is the same stop, whenever it comes: the terminal's
// Ctrl-C and a script's trap that passes it on (late, on a loaded machine), a supervisor's SIGTERM
// and a second one's. A repeat from an origin that sent one already is someone asking again (a
// person's second Ctrl-C takes a few tenths of a second at the least): it ends the process at
// once, by the signal's own action, whatever the first stop is doing; unless it comes at once,
// as from a process that sends SIGINT and SIGTERM back to back.
TEST(StopSignals, ARepeatFromAnotherOriginIsTheSameStopAndOneFromTheSameOriginEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using std::chrono::milliseconds;
  struct Row {
    std::vector<Sent> sent;
    bool ends_the_process;
  };
  const std::vector<Row> rows = {
      {{{Origin::this_process, SIGINT, milliseconds(0)}, {Origin::this_process, SIGTERM, milliseconds(0)}}, false},
      {{{Origin::this_process, SIGINT, milliseconds(0)}, {Origin::this_process, SIGINT, milliseconds(0)}}, false},
      {{{Origin::this_process, SIGINT, milliseconds(0)}, {Origin::this_process, SIGINT, milliseconds(500)}}, true},
      {{{Origin::this_process, SIGTERM, milliseconds(0)}, {Origin::this_process, SIGINT, milliseconds(500)}}, true},
      {{{Origin::terminal, SIGINT, milliseconds(0)}, {Origin::another_process, SIGINT, milliseconds(300)}}, false},
      {{{Origin::terminal, SIGINT, milliseconds(0)}, {Origin::terminal, SIGINT, milliseconds(500)}}, true},
      {{{Origin::another_process, SIGTERM, milliseconds(0)}, {Origin::another_process, SIGTERM, milliseconds(300)}},
       false},
      // The stop passed on by the script, then the person's second Ctrl-C.
      {{{Origin::terminal, SIGINT, milliseconds(0)},
        {Origin::another_process, SIGINT, milliseconds(300)},
        {Origin::terminal, SIGINT, milliseconds(500)}},
       true},
      // A supervisor's stop that hangs, and a person who presses Ctrl-C twice.
      {{{Origin::another_process, SIGTERM, milliseconds(0)},
        {Origin::terminal, SIGINT, milliseconds(300)},
        {Origin::terminal, SIGINT, milliseconds(500)}},
       true},
      // Copies of the stop from nine processes (more than there are places to remember senders),
      // then a person who presses Ctrl-C twice.
      {[] {
         std::vector<Sent> sent(9, Sent{Origin::another_process, SIGTERM, milliseconds(0)});
         sent.push_back({Origin::terminal, SIGINT, milliseconds(0)});
         sent.push_back({Origin::terminal, SIGINT, milliseconds(500)});
         return sent;
       }(),
       true},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const Sent& one : row.sent)
      trace += " after " + std::to_string(one.after.count()) + " ms " + strsignal(one.signal) + " from " +
               origin_name(one.origin) + ";";
    SCOPED_TRACE(trace);
    if (row.ends_the_process) {
      EXPECT_EXIT(stop_signals_in_turn(row.sent), ::testing::KilledBySignal(row.sent.back().signal), "");
    } else {
      EXPECT_EXIT(stop_signals_in_turn(row.sent), ::testing::ExitedWithCode(0), "");
    }
  }
}

// A child forked from the process (a tool body that forks, and may exec later) inherits the
// handler: a stop signal sent to the child ends the child by that signal, and is no stop of the
// parent's.
TEST(StopSignals, AStopSignalToAForkedChildEndsTheChildAndIsNoStopOfTheParent) {
  SavedSignalState saved;
  StopSignals signals;
  enum class Then { exits, execs };
  for (const Then then : {Then::exits, Then::execs}) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(then == Then::execs ? "a child that execs" : "a child that never execs") + ", " +
                   strsignal(signal));
      int gate[2];
      ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        // Held until the parent has sent the signal and closes its end.
        char byte = 0;
        ::close(gate[1]);
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (then == Then::execs) ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(0);
      }
      ::close(gate[0]);
      ::kill(child, signal);
      ::close(gate[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
      testing::run([&]() -> Task<> { EXPECT_TRUE(co_await nothing_to_take(signals)); }());
    }
  }
}


// Pipes between a test's processes, and what each says to the other.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(3);
    read = ends[0];
    write = ends[1];
  }
};

void write_byte(int fd, unsigned char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The byte, or -1 at the end of the pipe.
int read_byte(int fd) {
  unsigned char byte = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return got == 1 ? byte : -1;
}

std::string described(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

int wait_status(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What the death tests' children end with: 0 when all went as it should, else what went wrong
// on standard error (the test's failure shows it).
[[noreturn]] void exit_with(const std::string& what_went_wrong) {
  if (what_went_wrong.empty()) std::_Exit(0);
  std::fprintf(stderr, "%s\n", what_went_wrong.c_str());
  std::_Exit(1);
}

// What the death test's child does: takes the signals, then goes on as a daemon (a child in a
// session of its own) that waits for its stop and ends the stream it has
// open with a last line before it exits.
[[noreturn]] void a_daemon_made_after_the_signals_were_taken() {
  StopSignals signals;
  Pipe ready;
  Pipe stream;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::setsid();
    Task<int> stop = signals.wait();
    write_byte(ready.write, 0);
    const int number = testing::run(std::move(stop));
    const std::string last = "stopped by " + std::to_string(number);
    (void)!::write(stream.write, last.data(), last.size());
    ::_exit(0);
  }
  ::close(ready.write);
  ::close(stream.write);
  read_byte(ready.read);
  ::kill(daemon, SIGTERM);
  std::string streamed;
  for (int byte = 0; (byte = read_byte(stream.read)) >= 0;) streamed += static_cast<char>(byte);
  const int status = wait_status(daemon);
  std::string wrong;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) wrong += "the daemon " + described(status) + "; ";
  if (streamed != "stopped by " + std::to_string(SIGTERM)) wrong += "its stream: \"" + streamed + "\"; ";
  bool parent_untouched = false;
  testing::run([&]() -> Task<> { parent_untouched = co_await nothing_to_take(signals); }());
  if (!parent_untouched) wrong += "the parent was sent a stop";
  exit_with(wrong);
}

// A program that takes the signals and then forks a process that goes on as the program (a
// daemon) gives that process its own stop, once it waits for it: it stops as the program would.
TEST(StopSignals, ADaemonMadeAfterTheSignalsWereTakenStopsAsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_daemon_made_after_the_signals_were_taken(), ::testing::ExitedWithCode(0), "");
}

// What the death test's child does: takes the signals, leads a group for a child as it does for
// a stdio server, and forks a worker that takes the signals itself. The worker is sent a stop
// (before it waits for it, while it starts), waits for it, and is then asked again by the same
// sender: the repeat ends the worker, and nothing of it reaches the parent or its child's group.
[[noreturn]] void a_worker_with_stop_signals_of_its_own() {
  StopSignals signals;
  Pipe server_held;
  const pid_t server = ::fork();
  if (server == 0) {
    ::setpgid(0, 0);
    ::close(server_held.write);
    read_byte(server_held.read);
    ::_exit(0);
  }
  ::setpgid(server, server);
  note_child_process_group(server);
  Pipe ready;
  Pipe go;
  Pipe told;
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::close(go.write);
    StopSignals own;
    write_byte(ready.write, 0);
    // The stop signal comes meanwhile: it is taken before this read returns.
    read_byte(go.read);
    write_byte(told.write, 0);
    read_byte(go.read);
    int number = 0;
    try {
      number = testing::run(own.wait(), 2.0);
    } catch (const TimeoutError&) {
    }
    write_byte(told.write, static_cast<unsigned char>(number));
    read_byte(go.read);  // the repeat is taken before this read returns, and ends it
    ::_exit(0);
  }
  read_byte(ready.read);
  ::kill(worker, SIGTERM);
  write_byte(go.write, 0);
  read_byte(told.read);
  std::string wrong;
  bool parent_untouched = false;
  testing::run([&]() -> Task<> { parent_untouched = co_await nothing_to_take(signals); }());
  if (!parent_untouched) wrong += "the parent took the worker's stop; ";
  write_byte(go.write, 0);
  if (const int number = read_byte(told.read); number != SIGTERM)
    wrong += "the worker waited for " + std::to_string(number) + "; ";
  // The same sender, past the time within which its repeat is still the same stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(worker, SIGTERM);
  ::close(go.write);
  const int status = wait_status(worker);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) wrong += "the worker " + described(status) + "; ";
  int server_status = 0;
  if (::waitpid(server, &server_status, WNOHANG) == server)
    wrong += "the parent's child " + described(server_status);
  forget_child_process_group(server);
  ::close(server_held.write);
  exit_with(wrong);
}

// A pre-forked worker that takes the signals itself has a stop of its own, and a repeat that
// ends it kills the groups of its own children only.
TEST(StopSignals, AForkedWorkerThatTakesTheSignalsHasItsOwnStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_worker_with_stop_signals_of_its_own(), ::testing::ExitedWithCode(0), "");
}

// Makes the caller's next children processes of a new pid namespace, its first child that
// namespace's process 1: as root, or in a user namespace of the caller's own. The caller has one
// thread.
bool children_in_a_new_pid_namespace() {
  return ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
}

bool pid_namespaces_allowed() {
  const pid_t probe = ::fork();
  if (probe == 0) {
    if (!children_in_a_new_pid_namespace()) ::_exit(1);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(getpid() == 1 ? 0 : 1);
    const int status = first > 0 ? wait_status(first) : 1;
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
  }
  const int status = probe > 0 ? wait_status(probe) : 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the death test's child does: as a container's runtime, from outside the pid namespace of
// a process that takes the signals, passes a SIGINT on to it and, a while later, stops it with
// SIGTERM. The process is not that namespace's process 1 (the kernel drops the default actions
// there).
[[noreturn]] void two_signals_from_outside_the_pid_namespace() {
  if (!children_in_a_new_pid_namespace()) std::_Exit(3);
  Pipe init_held;
  const pid_t init = ::fork();
  if (init == 0) {
    ::close(init_held.write);
    read_byte(init_held.read);
    ::_exit(0);
  }
  Pipe ready;
  Pipe took;
  Pipe done;
  const pid_t taker = ::fork();
  if (taker == 0) {
    ::close(done.write);
    StopSignals signals;
    write_byte(ready.write, 0);
    const int number = testing::run(signals.wait());
    write_byte(took.write, 0);
    read_byte(done.read);  // the SIGTERM comes meanwhile: it is taken before this read returns
    bool nothing_more = false;
    testing::run([&]() -> Task<> { nothing_more = co_await nothing_to_take(signals); }());
    ::_exit(number == SIGINT && nothing_more ? 0 : 1);
  }
  read_byte(ready.read);
  ::kill(taker, SIGINT);
  read_byte(took.read);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(taker, SIGTERM);
  ::close(done.write);
  const int status = wait_status(taker);
  ::close(init_held.write);
  wait_status(init);
  exit_with(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the process " + described(status));
}

// Every sender outside the process's pid namespace shows as process 0: those are no one sender,
// and their signals are one stop.
TEST(StopSignals, SignalsFromOutsideThePidNamespaceAreOneStop) {
  if (!pid_namespaces_allowed()) GTEST_SKIP() << "this machine lets no test make a pid namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(two_signals_from_outside_the_pid_namespace(), ::testing::ExitedWithCode(0), "");
}

// What the death test's child does: a process that takes the signals as process 1 of a new pid
// namespace (a container's entry point without an init) stops, and is asked again.
[[noreturn]] void a_repeat_as_process_one() {
  if (!children_in_a_new_pid_namespace()) std::_Exit(3);
  const pid_t first = ::fork();
  if (first == 0) {
    StopSignals signals;
    ::raise(SIGINT);
    testing::run(signals.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::raise(SIGINT);
    ::_exit(0);
  }
  const int status = wait_status(first);
  if (!WIFEXITED(status)) exit_with("process 1 " + described(status));
  std::_Exit(WEXITSTATUS(status));
}

// Process 1 of a pid namespace has no default action for the stop signals: a repeat that ends
// the program ends it with the status a shell gives a process the signal ended.
TEST(StopSignals, AsProcessOneARepeatEndsTheProcessWithTheSignalsStatus) {
  if (!pid_namespaces_allowed()) GTEST_SKIP() << "this machine lets no test make a pid namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_repeat_as_process_one(), ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace host
