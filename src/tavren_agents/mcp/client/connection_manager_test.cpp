#include "tavren_agents/mcp/client/connection_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "host/errors.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

MCP_TESTING_SELF_SERVER();

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;
using testing::config_of;

TEST(ConnectionManager, ChoosesTheTransportFromTheConfiguration) {
  struct Case {
    std::string config;
    std::string_view expected;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"transport": "Streamable_HTTP", "url": "http://h/sse"})", TransportType::HTTP, false},
           {R"({"transport": "SSE", "url": "http://h"})", TransportType::SSE, false},
           {R"({"transport": "STDIO", "url": "http://h"})", TransportType::STDIO, false},
           {R"({"transport": "websocket", "url": "http://h/sse"})", TransportType::SSE, true},
           {R"({"transport": "", "url": "http://h/mcp"})", TransportType::HTTP, false},
           {R"({"command": "x", "url": "http://h/sse"})", TransportType::STDIO, false},
           {R"({"url": "http://h/sse/"})", TransportType::HTTP, false},
           {R"({"url": "http://h/SSE"})", TransportType::HTTP, false},
           {R"({})", TransportType::STDIO, false},
       }) {
    testing::LogCapture logs;
    MCPConnectionManager manager("s", config_of(c.config));
    EXPECT_EQ(manager._get_transport_type(), c.expected) << c.config;
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.warns ? 1u : 0u) << c.config;
  }
  testing::LogCapture logs;
  MCPConnectionManager manager("s", config_of(R"({"transport": "websocket", "url": "http://h/sse"})"));
  (void)manager._get_transport_type();
  EXPECT_EQ(logs.messages(host::LogLevel::WARNING),
            std::vector<std::string>{"Unknown explicit transport 'websocket'. Falling back to auto-detection."});
}

TEST(ConnectionManager, RetriesWithADoublingDelayThenGivesUpWithTheLastError) {
  run_async([]() -> host::Task<void> {
    struct Case {
      int max_retries;
      std::size_t attempts;
    };
    for (const Case& c : {Case{3, 3}, Case{1, 1}, Case{0, 1}, Case{-2, 1}}) {
      testing::LogCapture logs;
      MCPConnectionManager manager(
          "ghost", config_of(R"({"command": "no-such-mcp-server", "initial_retry_delay": 0.02, "max_retries": )" +
                             std::to_string(c.max_retries) + "}"));
      auto started = std::chrono::steady_clock::now();
      std::string message;
      auto error = co_await error_of(manager.start());
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
      EXPECT_EQ(message.rfind("Failed to establish connection to ghost after " + std::to_string(c.attempts) +
                                  " attempts: STDIO connection failed for ghost: ",
                              0),
                0u)
          << message;
      EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.attempts) << c.max_retries;
      if (c.attempts == 3) {
        EXPECT_GE(elapsed, 0.06);  // waits of 0.02 and 0.04
      }
      EXPECT_FALSE(manager.is_connected());
      co_await manager.stop();
    }
  });
}

TEST(ConnectionManager, AConfigurationFaultIsNotRetried) {
  run_async([]() -> host::Task<void> {
    testing::LogCapture logs;
    MCPConnectionManager manager("x", config_of(R"({"max_retries": 5})"));
    std::string message;
    auto error = co_await error_of(manager.start());
    EXPECT_TRUE(is_error<host::ValueError>(error, &message));
    EXPECT_EQ(message, "Command is required for stdio transport");
    EXPECT_TRUE(logs.messages(host::LogLevel::WARNING).empty());
    EXPECT_EQ(logs.messages(host::LogLevel::ERROR),
              std::vector<std::string>{"Connection failed for x: Command is required for stdio transport"});
  });
}

// The connection line comes first; "max_retries" is read when the attempts begin and
// "initial_retry_delay" only when a retry is due.
TEST(ConnectionManager, RetrySettingsAreReadWhenTheyAreUsed) {
  run_async([]() -> host::Task<void> {
    struct Case {
      std::string settings;
      std::size_t warnings;
      std::string error;
    };
    const std::string refused = "Failed to establish connection to x after 1 attempts: STDIO connection failed for x: ";
    for (const Case& c : std::vector<Case>{
             {R"("max_retries": "3")", 0, "The \"max_retries\" setting must be an integer"},
             {R"("max_retries": 1, "initial_retry_delay": "soon")", 1, refused},
             {R"("max_retries": 2, "initial_retry_delay": "soon")", 1,
              "The \"initial_retry_delay\" setting must be a number of seconds"},
         }) {
      testing::LogCapture logs;
      MCPConnectionManager manager("x", config_of(R"({"command": "no-such-mcp-server", )" + c.settings + "}"));
      std::string message;
      auto error = co_await error_of(manager.start());
      EXPECT_TRUE(is_error<std::exception>(error, &message));
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.settings;
      const auto info = logs.messages(host::LogLevel::INFO);
      EXPECT_EQ(info.empty() ? "" : info.front(),
                "Establishing connection to x via stdio (URL: N/A, Command: no-such-mcp-server)");
      EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.warnings) << c.settings;
      co_await manager.stop();
    }
  });
}

TEST(ConnectionManager, HoldsTheConnectionUntilStoppedAndNoticesWhenItBreaks) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-manager");
    MCPConnectionManager manager("self", testing::self_server_config("serve", pids));
    co_await manager.stop();  // never started: returns at once
    EXPECT_FALSE(manager.is_connected());
    auto first = co_await manager.start();
    EXPECT_TRUE(first.read != nullptr);
    EXPECT_TRUE(manager.is_connected());
    for (int i = 0; i < 300 && pids.pids().empty(); ++i) co_await host::sleep(0.01);
    co_await manager.stop();
    EXPECT_FALSE(manager.is_connected());
    co_await manager.stop();

    auto second = co_await manager.start();
    EXPECT_TRUE(manager.is_connected());
    // The owner's session reads the stream all the time; the end of the stream is the signal.
    auto reader = host::create_task([](std::shared_ptr<::mcp::ReadStream> read) -> host::Task<void> {
      while (co_await read->receive()) {
      }
    }(second.read));
    // A server writes its id once it runs; start() itself only waits for the process to start.
    for (int i = 0; i < 300 && pids.pids().size() < 2; ++i) co_await host::sleep(0.01);
    auto started = pids.pids();
    EXPECT_EQ(started.size(), 2u);
    EXPECT_TRUE(testing::process_gone(started.front()));
    // The server dies underneath: the run ends by itself and the child is reaped.
    ::kill(started.back(), SIGKILL);
    for (int i = 0; i < 200 && manager.is_connected(); ++i) co_await host::sleep(0.01);
    EXPECT_FALSE(manager.is_connected());
    co_await manager.stop();
    EXPECT_TRUE(testing::process_gone(started.back()));
    // The stream's end says how the server ended.
    std::exception_ptr ending = co_await error_of(reader.result());
    std::string message;
    EXPECT_TRUE(is_error<host::ConnectionError>(ending, &message));
    EXPECT_NE(message.find(" with status " + std::to_string(128 + SIGKILL)), std::string::npos) << message;
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client
