// The relay of a child's captured standard error: it keeps reading whatever happens to our own
// standard error and to the loop that started the child, and it ends with the process. The
// descriptors a child gets: its three standard streams, none of our sockets. And the child's
// process group: whatever the child started is stopped with it.
#include "platform/mcp/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "host/logging.hpp"
#include "host/stop_signals.hpp"
#include "host/loop_tasks.hpp"
#include "host/testing/signal_masks.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/self_server.hpp"

namespace mcp {
namespace {

using testing::run_async;

// Our standard error made a pipe that nobody reads, filled up: a write to it blocks. Reading
// starts once asked, or after `patience` seconds whatever happens (a relay that blocks on it
// would otherwise hold the test for ever); what was read is there once the pipe is given back.
class StalledStderr {
 public:
  explicit StalledStderr(double patience) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    std::fflush(stderr);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, '#');
    while (::write(STDERR_FILENO, fill.data(), fill.size()) > 0) filled_ += fill.size();
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
    reader_ = std::thread([this, patience] {
      {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::duration<double>(patience), [this] { return read_asked_; });
      }
      char buffer[8192];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) read_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  ~StalledStderr() { give_back(); }

  void start_reading() {
    const std::lock_guard lock(mutex_);
    read_asked_ = true;
    asked_.notify_all();
  }
  // Bytes in the pipe now, the filling included.
  int unread() const {
    int n = 0;
    ::ioctl(read_end_, FIONREAD, &n);
    return n;
  }
  // Our standard error back as it was; returns what came through the pipe after the filling.
  std::string give_back() {
    if (saved_ < 0) return read_.substr(std::min(read_.size(), filled_));
    start_reading();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(read_end_);
    return read_.substr(std::min(read_.size(), filled_));
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::size_t filled_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable asked_;
  bool read_asked_ = false;
  std::string read_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A child that writes 300 KB on its standard error while ours is not read: it is not held up,
// nor is the loop, and what does not fit the relay's backlog is dropped with one notice.
TEST(ProcessStderrConcurrency, AStalledStandardErrorOfOursHoldsUpNeitherTheLoopNorTheChild) {
  StalledStderr stalled(10.0);
  std::optional<int> status;
  run_async([&]() -> host::Task<void> {
    ProcessOptions chatty{"sh", {"-c", "yes 'a line of the child' | head -c 300000 >&2"}, std::nullopt, std::nullopt, true};
    auto p = Process::spawn(host::current_executor(), chatty);
    status = co_await p->wait(5.0);
    stalled.start_reading();
    EXPECT_TRUE(co_await p->wait_stderr_end(10.0));
  });
  const std::string relayed = stalled.give_back();
  EXPECT_EQ(status, std::optional<int>(0));
  EXPECT_LT(relayed.size(), 300000u);
  EXPECT_GT(count_of(relayed, "a line of the child"), 0u);
  EXPECT_EQ(count_of(relayed, "of its standard error dropped"), 1u) << relayed.substr(0, 200);
}

// A grandchild that keeps the pipe open does not keep the capture: ending the process, whichever
// way, closes it. (The grandchild leaves the child's group, which the stop would end otherwise,
// before it says who it is.)
TEST(ProcessStderrConcurrency, EndingTheProcessClosesTheCaptureThatAGrandchildHolds) {
  auto open_pipes = [] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (target.starts_with("pipe:")) out.insert(entry.path().filename().string() + " " + target);
    }
    return out;
  };
  for (bool at_once : {false, true}) {
    run_async([&]() -> host::Task<void> {
      const auto before = open_pipes();
      ProcessOptions parent{"sh", {"-c", "setsid sh -c 'echo $$; exec sleep 30 >/dev/null' & read line"},
                            std::nullopt, std::nullopt, true};
      auto p = Process::spawn(host::current_executor(), parent);
      auto grandchild = co_await p->stdout_reader()->read_line();
      if (at_once) {
        p->kill_now();
      } else {
        co_await p->terminate(0.1);
      }
      EXPECT_TRUE(co_await p->wait_stderr_end(2.0)) << (at_once ? "kill_now" : "terminate");
      p.reset();
      EXPECT_EQ(open_pipes(), before) << (at_once ? "kill_now" : "terminate");
      if (grandchild) ::kill(std::stoi(*grandchild), SIGKILL);
    });
  }
}

// The loop that started the child winds down (its tasks cancelled, as at the end of a blocking
// run or of a server's io threads) while the child lives on and keeps writing: it is still read,
// so the child does not block on a full pipe.
TEST(ProcessStderrConcurrency, TheChildIsStillReadOnceTheLoopThatStartedItHasEnded) {
  ::testing::internal::CaptureStderr();
  boost::asio::io_context loop;
  ProcessOptions chatty{"sh", {"-c", "read go; yes 'more of the child' | head -c 200000 >&2"}, std::nullopt,
                        std::nullopt, true};
  auto p = Process::spawn(loop.get_executor(), chatty);
  loop.run_for(std::chrono::milliseconds(20));
  host::detail::cancel_loop_tasks(loop);
  loop.run_for(std::chrono::milliseconds(20));
  // Only now does the child start writing.
  host::co_spawn_detached(loop.get_executor(), p->stdin_writer()->write("go\n"));
  loop.restart();
  loop.run_for(std::chrono::milliseconds(200));
  std::optional<int> status;
  for (int i = 0; i < 1000 && !(status = p->poll()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status, std::optional<int>(0));
  EXPECT_TRUE(host::run_blocking(p->wait_stderr_end(5.0)));
  p.reset();
  ::testing::internal::GetCapturedStderr();
}

// The relay's two threads, started with the first child whose standard error is captured, run
// library code alone: they leave the stop signals to the program's other threads, and go by the
// relay's name.
TEST(ProcessStderrConcurrency, TheRelayThreadsBlockTheStopSignalsAndGoByTheirName) {
  host::testing::StopSignalsUnblockedHere program_thread;
  const std::set<int> before = host::testing::thread_ids();
  boost::asio::io_context loop;
  auto p = Process::spawn(loop.get_executor(), ProcessOptions{"sh", {"-c", "true"}, std::nullopt, std::nullopt, true});
  EXPECT_EQ(host::testing::new_threads_taking_stop_signals(before), std::set<int>{});
  // Started with this child or with an earlier one of the process.
  const std::set<int> relays = host::testing::threads_named("tavren-relay", 2);
  EXPECT_EQ(relays.size(), 2u);
  for (int tid : relays) EXPECT_TRUE(host::testing::thread_blocks_stop_signals(tid));
  p->kill_now();
}

// The library's own stdio child starts with no signal blocked, whatever the thread that starts it
// blocks (the MCP sessions' loop blocks the stop signals).
TEST(ProcessSignals, TheLibrarysStdioChildStartsWithAnEmptyMask) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &stop, &saved);
  std::optional<std::string> line;
  run_async([&]() -> host::Task<void> {
    auto p = Process::spawn(host::current_executor(), ProcessOptions{"/usr/bin/grep", {"SigBlk", "/proc/self/status"}});
    line = co_await p->stdout_reader()->read_line();
    EXPECT_EQ(co_await p->wait(10.0), std::optional<int>(0));
  });
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(line);
  EXPECT_EQ(host::testing::blocked_of_status_line(*line), 0u) << *line;
}

// While the relay's writer waits on a full standard error of ours, the loggers of the process are
// not held up behind it: a handler's flush of our standard error (what ending the logging does for
// each handler) returns at once.
TEST(ProcessStderrConcurrency, AWriterWaitingOnOurStandardErrorHoldsUpNoLogger) {
  StalledStderr stalled(60.0);
  std::future<void> flushed;
  std::thread logger;
  run_async([&]() -> host::Task<void> {
    ProcessOptions chatty{"sh", {"-c", "yes 'child line' | head -c 200000 >&2; echo 'all written' >&2"}, std::nullopt,
                          std::nullopt, true};
    auto p = Process::spawn(host::current_executor(), chatty);
    // The gate: the relay has read all the child wrote, so its writer has long had pieces to
    // write to the full pipe.
    for (int i = 0; i < 1000 && p->stderr_tail().find("all written") == std::string::npos; ++i) co_await host::sleep(0.01);
    EXPECT_NE(p->stderr_tail().find("all written"), std::string::npos);
    std::packaged_task<void()> flush([] { host::StreamHandler(stderr).flush(); });
    flushed = flush.get_future();
    logger = std::thread(std::move(flush));
    EXPECT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a logger waits behind the relay's writer";
    stalled.start_reading();
    EXPECT_TRUE(co_await p->wait_stderr_end(10.0));
  });
  stalled.give_back();
  logger.join();
}

// The lines a child that lists its own descriptors prints, and how many of them name a socket.
struct ChildDescriptors {
  std::vector<std::string> lines;
  std::size_t sockets() const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("socket:["); }));
  }
};

const std::vector<std::string> kListDescriptors{"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"};

host::Task<ChildDescriptors> descriptors_of_spawned_child() {
  auto p = Process::spawn(host::current_executor(), ProcessOptions{"sh", kListDescriptors, std::nullopt, std::nullopt, false});
  ChildDescriptors out;
  while (auto line = co_await p->stdout_reader()->read_line()) {
    while (!line->empty() && line->back() == '\n') line->pop_back();
    out.lines.push_back(*line);
  }
  co_await p->wait(10.0);
  co_return out;
}

// The same list from a child started by other means than ours (as a user's own code might).
ChildDescriptors descriptors_of_popen_child() {
  std::string command = "sh";
  for (const auto& arg : kListDescriptors) command += " '" + arg + "'";
  ChildDescriptors out;
  std::FILE* child = ::popen(command.c_str(), "r");
  if (!child) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, child)) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out.lines.push_back(text);
  }
  ::pclose(child);
  return out;
}

std::string joined(const ChildDescriptors& d) {
  std::string out;
  for (const auto& l : d.lines) out += l + "\n";
  return out;
}

// A server listening with a keep-alive connection of our client open: none of the three sockets
// reaches a child, whoever starts it; and one the program opened itself, inheritable, does not
// reach a child of ours either.
TEST(ProcessDescriptors, AChildGetsItsStandardStreamsAndNoSocket) {
  run_async([]() -> host::Task<void> {
    net::HttpServer server(host::current_executor());
    server.add_route({"GET", "/", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                        co_return net::ServerResponse::text("ok");
                      }});
    server.listen("127.0.0.1", 0);
    net::HttpClient client;
    EXPECT_EQ((co_await client.get(server.base_url() + "/")).status, 200);

    const ChildDescriptors other = descriptors_of_popen_child();
    EXPECT_EQ(other.sockets(), 0u) << joined(other);

    const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
    const ChildDescriptors ours = co_await descriptors_of_spawned_child();
    ::close(inheritable);
    EXPECT_EQ(ours.sockets(), 0u) << joined(ours);
    // Standard input and output are our pipes, standard error ours.
    EXPECT_EQ(ours.lines.size(), 3u) << joined(ours);
    co_await server.stop();
  });
}

// The processes of the group `group` that still run (ended ones waiting to be reaped aside).
std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    int parent = 0, member_of = 0;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %d %d", &state, &parent, &member_of) == 3 && member_of == group &&
        state != 'Z' && state != 'X')
      out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Waits, at most 5 s, until nothing of `group` runs: a process killed takes a moment to go.
std::vector<pid_t> left_of_group(pid_t group) {
  std::vector<pid_t> left = running_in_group(group);
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = running_in_group(group);
  }
  return left;
}

enum class StopBy { terminate, kill_now, dropping_it };

// A server that starts a helper (as a wrapper starts the real server) and then lingers in one way
// or another: however the process is ended, nothing of its group is left running. Each script
// prints the helper's id once the helper runs.
TEST(ProcessGroup, EndingTheProcessEndsWhatItStarted) {
  struct Case {
    std::string label;
    std::string script;
    StopBy stop;
    std::optional<int> status;  // terminate()'s: 1 is that of `read` at the end of its input
  };
  const std::string leaves_helper = "sleep 30 & echo $!; read line";
  const std::vector<Case> cases = {
      {"ends when its input closes, its helper left behind", leaves_helper, StopBy::terminate, 1},
      {"ignores SIGTERM, and so does its helper", "trap '' TERM; sleep 30 & echo $!; while :; do sleep 0.05; done",
       StopBy::terminate, 128 + SIGKILL},
      {"ends when its input closes, its helper ignoring SIGTERM", "(trap '' TERM; exec sleep 30) & echo $!; read line",
       StopBy::terminate, 1},
      {"killed at once", leaves_helper, StopBy::kill_now, std::nullopt},
      {"dropped", leaves_helper, StopBy::dropping_it, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run_async([&c]() -> host::Task<void> {
      auto p = Process::spawn(host::current_executor(), ProcessOptions{"sh", {"-c", c.script}, std::nullopt, std::nullopt});
      const pid_t group = p->pid();
      const std::optional<std::string> helper = co_await p->stdout_reader()->read_line();
      if (!helper) {
        ADD_FAILURE() << "the script printed no helper";
        co_return;
      }
      EXPECT_EQ(::getpgid(std::stoi(*helper)), group) << "the helper is of the server's group";
      if (c.stop == StopBy::terminate) {
        EXPECT_EQ(co_await p->terminate(0.2), c.status);
      } else if (c.stop == StopBy::kill_now) {
        p->kill_now();
      } else {
        p.reset();
      }
      EXPECT_EQ(left_of_group(group), std::vector<pid_t>{});
      for (pid_t pid : running_in_group(group)) ::kill(pid, SIGKILL);
    });
  }
}

constexpr const char* kFirstThreadEndsEnv = "TAVREN_TEST_FIRST_THREAD_ENDS";

// Started again with kFirstThreadEndsEnv set, this binary is a helper whose first thread ends at
// once while another runs on for 30 s: /proc shows it ended while it runs.
[[maybe_unused]] const bool first_thread_ends_here = [] {
  if (!std::getenv(kFirstThreadEndsEnv)) return false;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }).detach();
  ::syscall(SYS_exit, 0);  // this thread alone, before the C library's start has ended
  return true;
}();

// How many threads of `pid` run; 0 once it has ended (or is gone).
int threads_running_in(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string state;
  int threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) state = line;
    if (line.starts_with("Threads:")) threads = std::atoi(line.c_str() + 8);
  }
  return state.find("zombie") == std::string::npos ? threads : threads - 1;
}

// A helper whose first thread has ended while another runs on shows as ended, and is not: the
// stop still ends it with its group.
TEST(ProcessGroup, AHelperWhoseFirstThreadHasEndedIsStoppedWithTheGroup) {
  run_async([]() -> host::Task<void> {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = std::string(kFirstThreadEndsEnv) + "=1 \"$0\" >/dev/null & echo $!; read line";
    auto p = Process::spawn(host::current_executor(), ProcessOptions{"sh", {"-c", script, self}, std::nullopt, std::nullopt});
    const std::optional<std::string> line = co_await p->stdout_reader()->read_line();
    if (!line) {
      ADD_FAILURE() << "the script printed no helper";
      co_return;
    }
    const pid_t helper = std::stoi(*line);
    // The gate: the helper's first thread has ended, its other one runs.
    for (int i = 0; i < 500 && !testing::process_ended(helper); ++i) co_await host::sleep(0.01);
    EXPECT_TRUE(testing::process_ended(helper)) << "the helper's first thread has not ended";
    EXPECT_GT(threads_running_in(helper), 0);
    EXPECT_EQ(co_await p->terminate(0.2), 1);
    int left = threads_running_in(helper);
    for (int i = 0; i < 500 && left > 0; ++i) {
      co_await host::sleep(0.01);
      left = threads_running_in(helper);
    }
    EXPECT_EQ(left, 0) << "the helper runs on";
    ::kill(helper, SIGKILL);
  });
}

// How a program may take SIGCHLD: the library's children end and are reaped behind its back.
enum class ChildrenReaped { by_ignoring_sigchld, by_a_handler_of_the_program };

// Run in a process of its own, which takes SIGCHLD as `how` says: a server that ends when its
// input closes and leaves a helper behind is stopped with a grace of 20 s. Exits 0 when the stop
// ended both well within that grace; else with 2 added when it took longer, 4 when something of
// the server's group runs on, and 8 when the server printed no helper.
[[noreturn]] void stop_a_server_under_a_program_that_reaps_it(ChildrenReaped how) {
  if (how == ChildrenReaped::by_ignoring_sigchld) {
    ::signal(SIGCHLD, SIG_IGN);
  } else {
    struct sigaction reap_all {};
    reap_all.sa_handler = [](int) {
      const int saved = errno;
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      errno = saved;
    };
    reap_all.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &reap_all, nullptr);
  }
  int code = 0;
  run_async([&code]() -> host::Task<void> {
    auto p = Process::spawn(host::current_executor(),
                            ProcessOptions{"sh", {"-c", "sleep 30 & echo $!; read line"}, std::nullopt, std::nullopt});
    const pid_t group = p->pid();
    if (!co_await p->stdout_reader()->read_line()) code |= 8;
    const auto start = std::chrono::steady_clock::now();
    co_await p->terminate(20.0);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) code |= 2;
    if (!left_of_group(group).empty()) code |= 4;
    for (pid_t pid : running_in_group(group)) ::kill(pid, SIGKILL);
  });
  std::_Exit(code);
}

// The program ignores SIGCHLD (children are then reaped as they end) or reaps every child in a
// handler of its own: the server is still seen ending, and its group is still stopped with it.
TEST(ProcessGroupDeathTest, AServerIsStoppedWithItsGroupWhoeverReapsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_a_server_under_a_program_that_reaps_it(ChildrenReaped::by_ignoring_sigchld),
              ::testing::ExitedWithCode(0), "")
      << "SIGCHLD ignored";
  EXPECT_EXIT(stop_a_server_under_a_program_that_reaps_it(ChildrenReaped::by_a_handler_of_the_program),
              ::testing::ExitedWithCode(0), "")
      << "SIGCHLD reaped by the program";
}

// Run in a process of its own, a child subreaper when `subreaper` (the orphans of what it starts
// then come to it, as they come to process 1 of a container without an init): stops three
// servers in a row, each of which ends when its input closes and leaves a helper behind that
// ignores SIGTERM and ends by itself 0.3 s after the server's start. Exits 0 when each stop waited
// for its helper and no more (from 0.2 s to 1 s of a 2 s grace) and nothing of the servers is left
// running or unreaped; else with 2 added when a stop took longer, 4 when it took less, 8 when a
// helper runs on, 16 when an ended child of this process is left unreaped, and 32 when a server
// printed no helper. Says how long each stop took on its standard error.
[[noreturn]] void stop_servers_whose_helper_ends_after_them(bool subreaper) {
  if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) std::_Exit(1);
  int code = 0;
  run_async([&code]() -> host::Task<void> {
    for (int stop = 1; stop <= 3; ++stop) {
      auto p = Process::spawn(host::current_executor(),
                              ProcessOptions{"sh", {"-c", "(trap '' TERM; exec sleep 0.3) & echo $!; read line"},
                                             std::nullopt, std::nullopt});
      const pid_t group = p->pid();
      if (!co_await p->stdout_reader()->read_line()) code |= 32;
      const auto start = std::chrono::steady_clock::now();
      co_await p->terminate(2.0);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "stop %d: %.2f s\n", stop, took);
      if (took >= 1.0) code |= 2;
      if (took < 0.2) code |= 4;
      if (!left_of_group(group).empty()) code |= 8;
      for (pid_t pid : running_in_group(group)) ::kill(pid, SIGKILL);
    }
  });
  if (testing::a_child_is_left_unreaped()) code |= 16;
  std::_Exit(code);
}

// A helper that has ended counts as gone, whether the system reaps it in its own time or nobody
// but the program can (a subreaper, process 1): the stop ends with it.
TEST(ProcessGroupDeathTest, AStopEndsOnceTheHelpersLeftBehindHaveEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_servers_whose_helper_ends_after_them(false), ::testing::ExitedWithCode(0), "")
      << "as an ordinary program";
  EXPECT_EXIT(stop_servers_whose_helper_ends_after_them(true), ::testing::ExitedWithCode(0), "")
      << "as a child subreaper";
}

// Run in a process of its own: takes the stop signals as a serving program does, starts a server
// that starts a helper, writes the helper's id to `path`, then asks to stop twice, 0.2 s apart, as
// a person's second Ctrl-C does: the second ends the process by SIGINT's own action.
[[noreturn]] void stopped_twice_with_a_server_running(const std::string& path) {
  host::StopSignals stop_signals;
  std::unique_ptr<Process> server;
  run_async([&]() -> host::Task<void> {
    server = Process::spawn(host::current_executor(),
                            ProcessOptions{"sh", {"-c", "sleep 30 & echo $!; read line"}, std::nullopt, std::nullopt});
    const std::optional<std::string> helper = co_await server->stdout_reader()->read_line();
    std::ofstream(path) << (helper ? *helper : "none") << "\n";
  });
  ::raise(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::raise(SIGINT);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::_Exit(3);
}

// Ended at once by a second Ctrl-C, the program leaves nothing of its children's groups running:
// nothing of it runs on to stop them, so its stop-signal handler kills them first.
TEST(ProcessGroupDeathTest, ASecondCtrlCEndsWhatTheChildrenStartedWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (this binary started again) finds the file by the parent's pid.
  constexpr const char* kPathEnv = "TAVREN_TEST_SECOND_STOP_HELPER";
  ::setenv(kPathEnv, (std::filesystem::temp_directory_path() / ("second-stop-" + std::to_string(::getpid()))).c_str(), 0);
  const std::string path = std::getenv(kPathEnv);
  EXPECT_EXIT(stopped_twice_with_a_server_running(path), ::testing::KilledBySignal(SIGINT), "");
  std::string helper;
  std::ifstream(path) >> helper;
  std::filesystem::remove(path);
  ASSERT_FALSE(helper.empty() || helper == "none") << "the server printed no helper";
  const pid_t group = ::getpgid(std::stoi(helper));
  if (group < 0) return;  // gone already
  EXPECT_EQ(left_of_group(group), std::vector<pid_t>{});
  for (pid_t pid : running_in_group(group)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace mcp
