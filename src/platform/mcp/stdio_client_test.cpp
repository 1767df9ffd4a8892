#include "platform/mcp/stdio_client.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/mcp/client_session.hpp"
#include "platform/mcp/pipe_io.hpp"
#include "platform/mcp/process.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/self_server.hpp"

MCP_TESTING_SELF_SERVER();

namespace mcp {
namespace {

using testing::error_of;
using testing::is_error;
using testing::run_async;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<pid_t> pids_in(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

std::string temp_file(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  return path.string();
}

TEST(Process, TalksOverPipesAndEndsAChildThatIgnoresTerm) {
  run_async([]() -> host::Task<void> {
    ProcessOptions echo{"sh", {"-c", "read line; echo \"got:$line\"; exit 7"}, std::nullopt, std::nullopt};
    auto p = Process::spawn(host::current_executor(), echo);
    co_await p->stdin_writer()->write("hello\n");
    auto line = co_await p->stdout_reader()->read_line();
    EXPECT_EQ(line, std::optional<std::string>("got:hello"));
    auto status = co_await p->wait(5.0);
    EXPECT_EQ(status, std::optional<int>(7));

    ProcessOptions stubborn{"sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"}, std::nullopt, std::nullopt};
    auto q = Process::spawn(host::current_executor(), stubborn);
    int code = co_await q->terminate(0.1);
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(process_gone(q->pid()));

    ProcessOptions missing{"no-such-program-anywhere", {}, std::nullopt, std::nullopt};
    EXPECT_THROW(Process::spawn(host::current_executor(), missing), host::FileNotFoundError);
  });
}

// What the child writes on its standard error still reaches ours, and the end of it is kept: a
// bounded tail that begins with a whole line.
TEST(Process, CapturedStandardErrorIsPassedOnAndItsTailKept) {
  std::string full;
  for (int i = 1; i <= 1000; ++i) full += std::to_string(i) + "\n";
  std::string tail;
  ::testing::internal::CaptureStderr();
  run_async([&]() -> host::Task<void> {
    ProcessOptions chatty{"sh", {"-c", "seq 1 1000 >&2"}, std::nullopt, std::nullopt, true};
    auto p = Process::spawn(host::current_executor(), chatty);
    std::optional<int> status = co_await p->wait(5.0);
    EXPECT_EQ(status, std::optional<int>(0));
    bool ended = co_await p->wait_stderr_end(5.0);
    EXPECT_TRUE(ended);
    tail = p->stderr_tail();
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), full);
  full.pop_back();  // the last line end is not part of the tail
  ASSERT_LE(tail.size(), STDERR_TAIL_BYTES);
  ASSERT_GT(tail.size(), STDERR_TAIL_BYTES - 5);
  EXPECT_TRUE(full.ends_with(tail));
  EXPECT_EQ(full[full.size() - tail.size() - 1], '\n');
}

// A server that fails at its start: both of its streams then fail with how it ended. Its output
// is read to the end first, so its input is certainly gone when the write is tried.
TEST(StdioClient, AServerThatExitsAtOnceIsReportedWithItsStatusAndStandardError) {
  std::string read_error, write_error;
  ::testing::internal::CaptureStderr();
  run_async([&]() -> host::Task<void> {
    StdioServerParameters p;
    p.command = "sh";
    p.args = {"-c", "echo starting >&2; echo 'no config found' >&2; exit 3"};
    auto transport = stdio_client(p);
    auto streams = co_await transport->enter();
    std::exception_ptr read_failure = co_await error_of(streams.read->receive());
    EXPECT_TRUE(is_error<host::ConnectionError>(read_failure, &read_error));
    std::exception_ptr write_failure = co_await error_of(streams.write->send(make_notification("ping")));
    EXPECT_TRUE(is_error<host::ConnectionError>(write_failure, &write_error));
    EXPECT_TRUE(transport->is_lost());
    co_await transport->exit();
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "starting\nno config found\n");
  const std::string report =
      "the server command 'sh' exited at once with status 3; the end of its standard error: starting\nno config found";
  EXPECT_EQ(read_error, report);
  EXPECT_EQ(write_error, report);
}

TEST(StdioClient, ServesASessionAndReapsTheServerOnExit) {
  run_async([]() -> host::Task<void> {
    std::string pidfile = temp_file("mcp-stdio-pids");
    auto transport = stdio_client(testing::self_server_parameters("serve", pidfile));
    auto streams = co_await transport->enter();
    ClientSession session(streams.read, streams.write);
    co_await session.enter();
    auto init = co_await session.initialize();
    EXPECT_EQ(init.serverInfo.name, "sample");
    host::JsonObject args{{"a", 2}, {"b", 40}};
    auto sum = co_await session.call_tool("add", args);
    EXPECT_EQ(std::get<TextContent>(sum.content.at(0)).text, "42");
    co_await session.exit();
    co_await transport->exit();
    auto pids = pids_in(pidfile);
    EXPECT_EQ(pids.size(), 1u);
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(transport->is_lost());
    std::filesystem::remove(pidfile);
  });
}

// A server that dies with a request in flight, killed outright or while a helper of its own holds
// all three of its pipes (as a wrapper's real server does once the wrapper is killed): no end of
// its output and no failed write tells of it then, yet its end fails the request at once and
// marks the connection lost.
TEST(StdioClient, AServerThatDiesIsReportedLostAndItsRequestsFail) {
  for (const std::string mode : {"serve", "held-pipes"}) {
    SCOPED_TRACE(mode);
    run_async([&mode]() -> host::Task<void> {
      std::string pidfile = temp_file("mcp-stdio-killed");
      auto transport = stdio_client(testing::self_server_parameters(mode, pidfile));
      bool lost_called = false;
      auto streams = co_await transport->enter();
      transport->on_lost([&] { lost_called = true; });
      ClientSession session(streams.read, streams.write);
      co_await session.enter();
      co_await session.initialize();
      auto pids = pids_in(pidfile);
      EXPECT_EQ(pids.size(), mode == "serve" ? 1u : 2u);
      // The server dies with a request in flight: the ping, started after it, is answered only
      // once the server has read the request.
      host::JsonObject args{{"seconds", 30}};
      auto call = host::create_task(error_of(session.call_tool("sleep", args)));
      auto ping = host::create_task(session.send_ping());
      co_await ping.result();
      if (!pids.empty()) ::kill(pids.front(), SIGKILL);
      // Bounded only so that a request left waiting fails the test instead of holding it.
      std::exception_ptr error;
      try {
        error = co_await host::wait_for(call.result(), 20.0);
      } catch (const host::TimeoutError&) {
        ADD_FAILURE() << "the request still waits after 20 s";
      }
      std::string message;
      EXPECT_TRUE(is_error<McpError>(error, &message)) << message;
      // It had answered: it did not exit at once.
      EXPECT_NE(message.find("' exited with status " + std::to_string(128 + SIGKILL)), std::string::npos) << message;
      EXPECT_TRUE(lost_called);
      EXPECT_TRUE(transport->is_lost());
      EXPECT_TRUE(session.is_closed());
      co_await session.exit();
      co_await transport->exit();
      for (pid_t pid : pids) EXPECT_TRUE(testing::process_ended(pid));
      std::filesystem::remove(pidfile);
    });
  }
}

// A server that dies while a helper of its own holds its output open: no end of that output tells
// of it, and the write that finds its input gone is what marks the transport lost.
TEST(StdioClient, AWriteThatFindsTheServerGoneMarksTheTransportLost) {
  run_async([]() -> host::Task<void> {
    std::string pidfile = temp_file("mcp-stdio-held");
    auto transport = stdio_client(testing::self_server_parameters("held-output", pidfile));
    auto streams = co_await transport->enter();
    ClientSession session(streams.read, streams.write);
    co_await session.enter();
    co_await session.initialize();
    auto pids = pids_in(pidfile);
    EXPECT_EQ(pids.size(), 2u);  // the server and its helper
    if (!pids.empty()) testing::kill_and_see_it_end(pids.front());
    std::string message;
    EXPECT_TRUE(is_error<host::ConnectionError>(co_await error_of(session.send_ping()), &message));
    EXPECT_NE(message.find("' exited with status " + std::to_string(128 + SIGKILL)), std::string::npos) << message;
    EXPECT_TRUE(transport->is_lost());
    co_await session.exit();
    co_await transport->exit();
    for (pid_t pid : pids) EXPECT_TRUE(testing::process_ended(pid));
    std::filesystem::remove(pidfile);
  });
}

// Run in a process of its own: starts a stdio server, then, as a terminal's Ctrl-C does, sends
// SIGINT to its whole process group (ignoring it itself). The server, in a group of its own, is
// not reached and answers on. Exits 0 when it did; else with 2 added when the server shared the
// group, and 4 when the call after the signal failed.
[[noreturn]] void sigint_to_the_programs_group_while_serving() {
  ::setpgid(0, 0);  // a group of this process's own: the signal below reaches nothing of the test runner's
  int code = 0;
  run_async([&code]() -> host::Task<void> {
    auto transport = stdio_client(testing::self_server_parameters("serve"));
    auto streams = co_await transport->enter();
    ClientSession session(streams.read, streams.write);
    co_await session.enter();
    co_await session.initialize();
    const pid_t server = std::stoi(std::get<TextContent>((co_await session.call_tool("whoami", {})).content.at(0)).text);
    if (::getpgid(server) == ::getpgrp()) code |= 2;
    ::signal(SIGINT, SIG_IGN);
    ::kill(0, SIGINT);
    host::JsonObject args{{"a", 2}, {"b", 40}};
    auto sum = co_await error_of(session.call_tool("add", args));
    if (sum) code |= 4;
    co_await session.exit();
    co_await transport->exit();
  });
  std::_Exit(code);
}

TEST(StdioClientDeathTest, AServerInAGroupOfItsOwnAnswersOnAfterASigintToTheProgramsGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sigint_to_the_programs_group_while_serving(), ::testing::ExitedWithCode(0), "");
}

// How a system without the pidfd calls answers them: a kernel older than 5.3 knows no
// pidfd_open, a container whose seccomp profile predates it refuses it, and the waitid() of Linux
// 5.3 knows no P_PIDFD.
enum class PidfdMissing { open_unknown, open_refused, waitid_unknown };

#if defined(__x86_64__)
constexpr std::uint32_t kNativeAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kNativeAuditArch = 0;  // no filter made here
#endif

// Makes this process, and what it starts, meet the pidfd calls as `how` says, by a seccomp
// filter; false when the system takes none.
bool meet_the_pidfd_calls_missing(PidfdMissing how) {
  const std::uint32_t refusal = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(how == PidfdMissing::open_unknown   ? ENOSYS
                                                                               : how == PidfdMissing::open_refused ? EPERM
                                                                                                                   : EINVAL);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (how == PidfdMissing::waitid_unknown) {
    // waitid() by a pidfd only: its first argument is then P_PIDFD.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(P_PIDFD), 0, 1));
  } else {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Run in a process of its own, which meets the pidfd calls missing as `how` says: a server is
// started, called and stopped, and its status is 0; then a server is killed with a call in flight
// while its helper holds its pipes, and the call fails at once with the server's status. Exits 0
// when all went so; else with 1 added when the filter could not be installed, 2 when a start
// failed, 4 when the first server's call or status was wrong, 8 when the killed server's call did
// not fail so, and 16 when an ended child of this process is left unreaped. Says why on its
// standard error.
[[noreturn]] void serve_and_stop_without_a_pidfd(PidfdMissing how) {
  if (!meet_the_pidfd_calls_missing(how)) std::_Exit(1);
  int code = 0;
  auto failed = [&code](int bit, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    code |= bit;
  };
  run_async([&]() -> host::Task<void> {
    const StdioServerParameters serve = testing::self_server_parameters("serve");
    std::shared_ptr<Process> server;
    try {
      server = Process::spawn(host::current_executor(), ProcessOptions{serve.command, {}, serve.env, std::nullopt});
    } catch (const std::exception& e) {
      failed(2, std::string("start: ") + e.what());
      co_return;
    }
    ClientSession session(std::make_shared<JsonLineReadStream>(server->stdout_reader()),
                          std::make_shared<JsonLineWriteStream>(server->stdin_writer()));
    co_await session.enter();
    co_await session.initialize();
    host::JsonObject args{{"a", 2}, {"b", 40}};
    const std::string sum = std::get<TextContent>((co_await session.call_tool("add", args)).content.at(0)).text;
    if (sum != "42") failed(4, "the call answered " + sum);
    co_await session.exit();
    const int status = co_await server->terminate(1.0);
    if (status != 0) failed(4, "the stop returned status " + std::to_string(status));

    std::string pidfile = temp_file("mcp-stdio-no-pidfd");
    auto transport = stdio_client(testing::self_server_parameters("held-pipes", pidfile));
    TransportStreams streams;
    try {
      streams = co_await transport->enter();
    } catch (const std::exception& e) {
      failed(2, std::string("start: ") + e.what());
      co_return;
    }
    ClientSession held(streams.read, streams.write);
    co_await held.enter();
    co_await held.initialize();
    auto call = host::create_task(error_of(held.call_tool("sleep", host::JsonObject{{"seconds", 30}})));
    co_await held.send_ping();  // the server has read the call
    const std::vector<pid_t> pids = pids_in(pidfile);
    if (!pids.empty()) ::kill(pids.front(), SIGKILL);
    std::string message;
    try {
      is_error<McpError>(co_await host::wait_for(call.result(), 5.0), &message);
    } catch (const host::TimeoutError&) {
      message = "the call still waits after 5 s";
    }
    if (message.find("' exited with status " + std::to_string(128 + SIGKILL)) == std::string::npos)
      failed(8, "the killed server's call: " + message);
    co_await held.exit();
    co_await transport->exit();
    std::filesystem::remove(pidfile);
  });
  if (testing::a_child_is_left_unreaped()) failed(16, "an ended child is left unreaped");
  std::_Exit(code);
}

// Where the system has no pidfd, or its waitid() takes none, a stdio server still starts, its
// end is still seen, its status is still told and nothing of it is left unreaped.
TEST(StdioClientDeathTest, AServerIsWatchedByItsPidWhereThePidfdCallsAreMissing) {
  if (kNativeAuditArch == 0 || ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
    GTEST_SKIP() << "no seccomp filter can be made here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_and_stop_without_a_pidfd(PidfdMissing::open_unknown), ::testing::ExitedWithCode(0), "")
      << "pidfd_open: ENOSYS";
  EXPECT_EXIT(serve_and_stop_without_a_pidfd(PidfdMissing::open_refused), ::testing::ExitedWithCode(0), "")
      << "pidfd_open: EPERM";
  EXPECT_EXIT(serve_and_stop_without_a_pidfd(PidfdMissing::waitid_unknown), ::testing::ExitedWithCode(0), "")
      << "waitid(P_PIDFD): EINVAL";
}

TEST(StdioClient, PassesOnlyTheSafeDefaultsOfTheEnvironment) {
  ::setenv("TAVREN_TEST_SECRET", "s3cr3t", 1);
  auto env = default_environment();
  bool has_path = false;
  for (const auto& [name, value] : env) {
    EXPECT_NE(name, "TAVREN_TEST_SECRET");
    has_path = has_path || name == "PATH";
  }
  EXPECT_TRUE(has_path);
  ::unsetenv("TAVREN_TEST_SECRET");
}

}  // namespace
}  // namespace mcp
