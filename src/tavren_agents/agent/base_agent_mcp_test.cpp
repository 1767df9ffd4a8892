// The MCP configuration of an agent and the one-time start of its MCP tools: validation, the state
// table (counted through the hooks), failures and retries, concurrent runs, and where replaced
// clients are cleaned up.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/agent/base_agent_test_support.hpp"
#include "tavren_agents/mcp/client/sessions_loop.hpp"

namespace tavren_agents::agent {
namespace {

using testing::LogCapture;
using testing::make_agent;
using testing::TestAgent;

constexpr std::string_view kCleanupSkipped = "BaseMCPClient cleanup called but not initialized, skipping";

host::JsonObject server(std::string url = "http://127.0.0.1:1/mcp") { return host::JsonObject{{"url", url}}; }

using testing::message_of;

void run(TestAgent& agent) { agent.run("q", {}); }

void runs_on_one_loop(TestAgent& agent, int count) {
  host::run_blocking([&]() -> host::Task<> {
    host::JsonObject kwargs;
    for (int i = 0; i < count; ++i) co_await agent.arun("q", kwargs);
  }());
}

TEST(BaseAgentMcp, AddServerValidation) {
  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"known", server()}});
  agent->init_calls = 0;
  const std::vector<std::pair<host::Json, std::string>> cases = {
      {nullptr, "MCP configuration must not be empty or None"},
      {host::JsonObject{}, "MCP configuration must not be empty or None"},
      {host::JsonObject{{"fresh", server()}, {"known", server()}}, "Server 'known' already exists in MCP configuration"},
      {host::JsonObject{{"list", host::JsonArray{}}}, "Configuration for server 'list' must be a dictionary"},
      {host::JsonObject{{"empty", host::JsonObject{}}}, "Configuration for server 'empty' must not be empty"},
      {host::JsonObject{{"odd", {{"transport", "sse"}}}},
       "Server 'odd' missing required configuration: must have either 'url' or 'command'"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(message_of([&] { agent->add_mcp_server(input); }), expected);
  }
  EXPECT_THROW(agent->add_mcp_server(host::JsonObject{{"known", server()}}), host::KeyError);
  EXPECT_EQ(agent->mcp_config().size(), 1u);
  EXPECT_EQ(agent->init_calls, 0);

  // Only the presence of "url" or "command" counts.
  agent->add_mcp_server(host::JsonObject{{"cmd", {{"command", "srv"}}}, {"nullurl", {{"url", nullptr}}}});
  EXPECT_EQ(agent->mcp_servers().at(1).first, "cmd");
  EXPECT_EQ(agent->mcp_servers().at(2).first, "nullurl");
}

TEST(BaseAgentMcp, AddServersRebuildsOnceAndMarksNotStarted) {
  auto agent = make_agent();
  run(*agent);  // nothing configured: started without a client
  EXPECT_TRUE(agent->_mcp_tools_initialized);
  agent->add_mcp_server(host::JsonObject{{"b", server()}, {"a", {{"command", "x"}}}});
  EXPECT_EQ(agent->init_calls, 1);
  EXPECT_FALSE(agent->_mcp_tools_initialized);
  ASSERT_NE(agent->mcp_client, nullptr);
  EXPECT_EQ(agent->mcp_client->servers().at(0).first, "b");
  EXPECT_EQ(agent->mcp_client->servers().at(1).first, "a");

  // The copy handed out is the caller's to change.
  host::JsonObject copy = agent->mcp_config();
  copy["c"] = server();
  EXPECT_EQ(agent->mcp_config().size(), 2u);

  runs_on_one_loop(*agent, 3);
  EXPECT_EQ(agent->init_calls, 1);  // the client made by add_mcp_server is the one registered
  EXPECT_EQ(agent->register_calls, 1);
  // That loop has ended; the client, whose sessions never lived there, stays registered.
  EXPECT_TRUE(agent->_mcp_tools_initialized);
  EXPECT_NE(agent->mcp_client, nullptr);
}

TEST(BaseAgentMcp, AssignedConfiguration) {
  LogCapture log;
  LogCapture client_log("tavren_agents.mcp.client.base_mcp_client");
  auto agent = make_agent();
  EXPECT_EQ(message_of([&] { agent->set_mcp_config(host::JsonArray{}); }),
            "mcp_config must be a dict[str, dict[str, Any]]");
  agent->set_mcp_config(host::JsonObject{{"a", server()}});
  EXPECT_EQ(agent->init_calls, 1);
  ASSERT_NE(agent->mcp_client, nullptr);

  // An empty map drops the client, and closes it on the way.
  agent->set_mcp_config(host::JsonObject{});
  EXPECT_EQ(agent->mcp_client, nullptr);
  EXPECT_FALSE(agent->_mcp_tools_initialized);
  EXPECT_EQ(client_log.count(kCleanupSkipped), 1u);

  log.clear();
  run(*agent);
  run(*agent);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"DEBUG Agent 'tester': MCP client not configured; skipping MCP tool registration"});
  EXPECT_EQ(agent->register_calls, 0);
}

TEST(BaseAgentMcp, AgentKindWithoutMcpWarnsOnEveryRun) {
  LogCapture log;
  auto agent = make_agent();
  agent->supports_mcp = false;
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  run(*agent);
  run(*agent);
  EXPECT_EQ(log.count("WARNING Agent 'tester': MCP config present but agent type doesn't support MCP"), 2u);
  EXPECT_FALSE(agent->_mcp_tools_initialized);
  EXPECT_EQ(agent->register_calls, 0);
}

TEST(BaseAgentMcp, FailedRegistrationIsRetriedOnTheSameClient) {
  LogCapture log;
  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  auto client = agent->mcp_client;
  agent->registration_error = "refused";
  try {
    run(*agent);
    ADD_FAILURE() << "no error";
  } catch (const host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Agent 'tester': MCP tool initialization failed: refused");
    EXPECT_THROW(std::rethrow_exception(e.cause()), host::ConnectionError);
  }
  EXPECT_EQ(log.count("ERROR Agent 'tester': Failed to initialize MCP tools: refused"), 1u);
  EXPECT_FALSE(agent->_mcp_tools_initialized);

  agent->registration_error.reset();
  run(*agent);
  EXPECT_EQ(agent->register_calls, 2);
  EXPECT_EQ(agent->init_calls, 1);  // the same client, registered again
  EXPECT_EQ(agent->mcp_client, client);  // kept after the run's loop has ended
}

// The hook that builds the client fails when servers are added, with or without a client of the
// servers before: the next run builds the client of every server, the added ones among them, and
// registers that one.
TEST(BaseAgentMcp, AFailingHookStillLeavesTheNewServersToStart) {
  for (bool client_before : {false, true}) {
    SCOPED_TRACE(client_before ? "with a client of the servers before" : "without a client");
    auto agent = make_agent();
    if (client_before) agent->add_mcp_server(host::JsonObject{{"a", server()}});
    run(*agent);
    ASSERT_TRUE(agent->_mcp_tools_initialized);
    const int built = agent->init_calls;
    agent->init_error = "hook failed";
    EXPECT_THROW(agent->add_mcp_server(host::JsonObject{{"b", server()}}), host::RuntimeError);
    EXPECT_EQ(agent->mcp_config().size(), client_before ? 2u : 1u);
    EXPECT_FALSE(agent->_mcp_tools_initialized);
    agent->init_error.reset();
    const int registered = agent->register_calls;
    run(*agent);
    EXPECT_EQ(agent->init_calls, built + 2);  // the failed build, then the next run's
    EXPECT_EQ(agent->register_calls, registered + 1);
    const auto client = agent->current_mcp_client();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->has_server("b"));
  }
}

TEST(BaseAgentMcp, ConcurrentFirstRunsStartOnce) {
  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  agent->registration_delay = 0.05;
  host::run_blocking([&]() -> host::Task<> {
    std::vector<host::Task<host::Json>> runs;
    host::JsonObject kwargs;
    runs.push_back(agent->arun("one", kwargs));
    runs.push_back(agent->arun("two", kwargs));
    auto results = co_await host::gather(std::move(runs));
    EXPECT_EQ(results.size(), 2u);
  }());
  EXPECT_EQ(agent->register_calls, 1);
}

TEST(BaseAgentMcp, SetClientSafely) {
  LogCapture client_log("tavren_agents.mcp.client.base_mcp_client");
  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  auto client = agent->mcp_client;
  agent->_set_mcp_client_safely(client);
  EXPECT_EQ(client_log.count(kCleanupSkipped), 0u);
  agent->_set_mcp_client_safely(nullptr);
  EXPECT_EQ(agent->mcp_client, nullptr);
  EXPECT_EQ(client_log.count(kCleanupSkipped), 1u);
}

TEST(BaseAgentMcp, CleanupClosesTheClient) {
  LogCapture client_log("tavren_agents.mcp.client.base_mcp_client");
  auto agent = make_agent();
  host::run_blocking(agent->cleanup());
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  host::run_blocking([&]() -> host::Task<> {
    host::JsonObject kwargs;
    co_await agent->arun("q", kwargs);
    co_await agent->cleanup();
  }());
  EXPECT_EQ(client_log.count(kCleanupSkipped), 1u);
}

// The runs' loops end with them, the client's sessions live elsewhere: later blocking runs use the
// client the first one registered.
TEST(BaseAgentMcp, BlockingRunsAfterTheFirstKeepItsClient) {
  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  run(*agent);
  const auto client = agent->mcp_client;
  EXPECT_NE(client, nullptr);
  run(*agent);
  run(*agent);
  EXPECT_EQ(agent->mcp_client, client);
  EXPECT_EQ(agent->register_calls, 1);
  EXPECT_EQ(agent->init_calls, 1);
}

host::Task<void> first_run(std::shared_ptr<TestAgent> agent, std::promise<void>* done) {
  host::JsonObject kwargs;
  co_await agent->arun("q", kwargs);
  done->set_value();
}

// The thread number that log records carry for the calling thread.
std::uint64_t record_thread(LogCapture& capture, host::Logger& logger) {
  capture.clear();
  logger.debug("marker");
  return capture.entries().at(0).record.thread;
}

TEST(BaseAgentMcp, ReplacedClientIsCleanedUpOnTheSessionsLoop) {
  LogCapture client_log("tavren_agents.mcp.client.base_mcp_client");
  host::Logger& client_logger = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.base_mcp_client");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  std::promise<std::uint64_t> loop_thread;
  boost::asio::post(io, [&] { loop_thread.set_value(record_thread(client_log, client_logger)); });
  const std::uint64_t loop_id = loop_thread.get_future().get();
  std::promise<std::uint64_t> sessions_thread;
  boost::asio::post(mcp::client::sessions_loop(),
                    [&] { sessions_thread.set_value(record_thread(client_log, client_logger)); });
  const std::uint64_t sessions_id = sessions_thread.get_future().get();
  const std::uint64_t main_id = record_thread(client_log, client_logger);
  ASSERT_NE(loop_id, main_id);
  ASSERT_NE(sessions_id, loop_id);

  auto agent = make_agent();
  agent->add_mcp_server(host::JsonObject{{"a", server()}});
  std::promise<void> started;
  host::co_spawn_detached(io.get_executor(), first_run(agent, &started));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(agent->_mcp_tools_initialized);

  // Replaced from a thread without a loop: the old client is closed where its sessions live, not on
  // the loop of the run that started it (which may end first).
  client_log.clear();
  agent->add_mcp_server(host::JsonObject{{"b", server()}});
  for (int i = 0; i < 500 && client_log.count(kCleanupSkipped) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto entries = client_log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record.thread, sessions_id);
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace tavren_agents::agent
