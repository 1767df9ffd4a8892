// Lets a test binary double as a stdio MCP server: started again with TAVREN_MCP_SELF_SERVER set,
// it serves the sample server on its standard input and output instead of running tests, so
// that stdio transport tests need no program of their own.
//
// Register it once per test binary, at namespace scope of one test file:
//   MCP_TESTING_SELF_SERVER();
// and start it with mcp::testing::self_server_parameters("serve").
//
// Modes: "serve" answers like the sample server, with one more tool, "whoami", which answers (and
// describes itself with) the server's process id; "linger" serves so too, and once its input has
// ended stays 20 seconds more unless a signal ends it (a server that outlives its client unless
// the client stops it), and starts a helper at its start that would outlive it by far (as a
// wrapper starts the real server); "held-output" serves as "serve" does, with a helper started at
// its start that holds its standard output (and nothing else of it) open until the group ends, so
// that once the server has died its client sees its input gone but its output never ending (as a
// server's child that inherited it does); "held-pipes" serves so too, its helper holding all three
// of its standard streams (as the real server a wrapper started does once the wrapper is killed),
// so that once the server has died its client sees neither its input gone nor its output ending;
// "mute" reads its input and never answers.
// When TAVREN_MCP_SELF_SERVER_PIDFILE names a file, the server appends its process id to it, and
// its helper's after it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/task.hpp"
#include "platform/mcp/pipe_io.hpp"
#include "platform/mcp/stdio_client.hpp"
#include "platform/mcp/testing/sample_server.hpp"

namespace mcp::testing {

inline constexpr const char* SELF_SERVER_ENV = "TAVREN_MCP_SELF_SERVER";
inline constexpr const char* SELF_SERVER_PIDFILE_ENV = "TAVREN_MCP_SELF_SERVER_PIDFILE";

struct SelfServerState {
  std::string mode;
  int in_fd = -1;
  int out_fd = -1;
};

inline SelfServerState& self_server_state() {
  static SelfServerState state;
  return state;
}

// Runs during static initialisation: keeps the real standard output for the protocol and sends
// whatever the test runner prints there to /dev/null instead.
inline bool capture_stdio_for_self_server() {
  const char* mode = std::getenv(SELF_SERVER_ENV);
  if (!mode) return false;
  auto& st = self_server_state();
  st.mode = mode;
  st.in_fd = ::dup(STDIN_FILENO);
  st.out_fd = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  return true;
}

inline host::Task<void> serve_self(SelfServerState st) {
  auto streams = open_stdio_streams(st.in_fd, st.out_fd);
  if (st.mode == "mute") {
    while (co_await streams.read->receive()) {
    }
    co_return;
  }
  auto app = make_sample_server();
  // A tool that tells this process apart from the ones before it.
  std::string pid = std::to_string(::getpid());
  app->tool("whoami", "Server process " + pid, host::JsonObject{{"type", "object"}},
            [pid](host::JsonObject) -> host::Task<CallToolResult> { co_return CallToolResult::text(pid); });
  co_await app->serve(streams.read, streams.write);
}

// `sleep 30` in this process's group, with no descriptor of ours but those of `held` as its
// standard input, output and error (-1: /dev/null instead); -1 when it did not start.
inline pid_t start_lingering_helper(std::array<int, 3> held = {-1, -1, -1}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (held[fd] >= 0)
      posix_spawn_file_actions_adddup2(&actions, held[fd], fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  char* envp[] = {nullptr};
  pid_t helper = -1;
  if (posix_spawnp(&helper, "sleep", &actions, nullptr, argv, envp) != 0) helper = -1;
  posix_spawn_file_actions_destroy(&actions);
  return helper;
}

// Kills a server with SIGKILL and returns once it has ended, left for its Process to reap.
inline void kill_and_see_it_end(pid_t pid) {
  ::kill(pid, SIGKILL);
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
}

// True once `pid` runs no more: gone, or ended and waiting to be reaped. A helper whose server
// has died is reaped by whoever adopted it, in its own time.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return ::kill(pid, 0) != 0 && errno == ESRCH;  // reaped meanwhile
  const char state = name_end + 2 < line.size() ? line[name_end + 2] : 0;
  return state == 'Z' || state == 'X';
}

// True when an ended child of this process waits to be reaped (it is left so).
inline bool a_child_is_left_unreaped() {
  siginfo_t ended{};
  return ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
}

class SelfServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& st = self_server_state();
    if (st.mode.empty()) return;
    const pid_t helper = st.mode == "linger"        ? start_lingering_helper()
                         : st.mode == "held-output" ? start_lingering_helper({-1, st.out_fd, -1})
                         : st.mode == "held-pipes"  ? start_lingering_helper({st.in_fd, st.out_fd, STDERR_FILENO})
                                                    : -1;
    if (const char* pidfile = std::getenv(SELF_SERVER_PIDFILE_ENV)) {
      std::ofstream out(pidfile, std::ios::app);
      out << ::getpid() << "\n";
      if (helper > 0) out << helper << "\n";
    }
    int status = 0;
    try {
      host::run_blocking(serve_self(st));
    } catch (...) {
      status = 1;
    }
    if (st.mode == "linger") ::sleep(20);
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

// The parameters that start this very binary as a server in `mode`.
inline StdioServerParameters self_server_parameters(const std::string& mode = "serve", const std::string& pidfile = "") {
  // Started as a server, this binary runs its tests only when none of its files registers it:
  // each test would start the binary again, and each of those its tests, without end.
  if (std::getenv(SELF_SERVER_ENV) != nullptr) {
    std::fprintf(stderr, "a test binary started as a stdio MCP server lacks MCP_TESTING_SELF_SERVER()\n");
    std::_Exit(70);
  }
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  StdioServerParameters p;
  p.command = std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  p.env = EnvironmentList{{SELF_SERVER_ENV, mode}};
  if (!pidfile.empty()) p.env->emplace_back(SELF_SERVER_PIDFILE_ENV, pidfile);
  p.shutdown_grace = 1.0;
  return p;
}

}  // namespace mcp::testing

#define MCP_TESTING_SELF_SERVER()                                                                 \
  [[maybe_unused]] static const bool mcp_testing_self_server_captured =                           \
      ::mcp::testing::capture_stdio_for_self_server();                                           \
  [[maybe_unused]] static ::testing::Environment* const mcp_testing_self_server_environment =     \
      ::testing::AddGlobalTestEnvironment(new ::mcp::testing::SelfServerEnvironment)
