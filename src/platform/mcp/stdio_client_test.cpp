#include "platform/mcp/stdio_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/mcp/client_session.hpp"
#include "platform/mcp/process.hpp"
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

TEST(StdioClient, AServerThatDiesIsReportedLostAndItsRequestsFail) {
  run_async([]() -> host::Task<void> {
    std::string pidfile = temp_file("mcp-stdio-killed");
    auto transport = stdio_client(testing::self_server_parameters("serve", pidfile));
    bool lost_called = false;
    auto streams = co_await transport->enter();
    transport->on_lost([&] { lost_called = true; });
    ClientSession session(streams.read, streams.write);
    co_await session.enter();
    co_await session.initialize();
    auto pids = pids_in(pidfile);
    EXPECT_EQ(pids.size(), 1u);
    if (!pids.empty()) ::kill(pids.front(), SIGKILL);
    host::JsonObject args{{"seconds", 5}};
    auto error = co_await error_of(session.call_tool("sleep", args));
    EXPECT_TRUE(is_error<McpError>(error));
    EXPECT_TRUE(lost_called);
    EXPECT_TRUE(session.is_closed());
    co_await session.exit();
    co_await transport->exit();
    std::filesystem::remove(pidfile);
  });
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
