#include "tavren_agents/mcp/client/session_pool.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/testing/held_handshake_server.hpp"

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;

tavren_tools::MCPConfiguration missing_server() {
  return tavren_tools::MCPConfiguration(host::JsonObject{{"command", "no-such-mcp-server"}, {"max_retries", 1}});
}

// An initialisation cancelled while a server's handshake is held returns only once that server's
// set-up has ended (it still holds the pool and its lock through its clean-up): the pool may be
// dropped right after, and the handshake let go, without anything reaching the freed pool. The
// attempt the handshake is part of ends at once, without the grace of a connection's stop.
TEST(SessionPool, ACancelledInitialisationReturnsOnceItsServersHaveEnded) {
  run_async([]() -> host::Task<void> {
    testing::HeldHandshakeServer server("held");
    co_await server.start();
    server.hold = true;
    testing::LogCapture logs;
    auto pool = std::make_unique<MCPSessionPool>();
    auto initialising = host::create_task(pool->initialize_all_sessions({{"held", server.config()}}));
    co_await host::wait_for(server.reached.wait(), 10.0);
    initialising.cancel();
    bool cancelled = false;
    try {
      co_await host::wait_for(initialising.result(), 10.0);
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(logs.contains("did not stop gracefully")) << ::testing::PrintToString(logs.all());
    EXPECT_EQ(pool->session_count(), 0u);
    pool.reset();
    server.open.set();
    co_await server.stop();
  });
}

TEST(SessionPool, AFailingServerClosesEverySessionAndRaisesItsError) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-pool-fail");
    MCPSessionPool pool;
    tavren_tools::MCPServerMap servers{{"first", testing::self_server_config("serve", pids)},
                                       {"second", missing_server()},
                                       {"third", testing::self_server_config("serve", pids)}};
    std::string message;
    auto error = co_await error_of(pool.initialize_all_sessions(servers));
    EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
    EXPECT_EQ(message.rfind("Failed to initialize MCP session for second: ", 0), 0u) << message;
    EXPECT_EQ(pool.session_count(), 0u);
    EXPECT_FALSE(pool.is_initialized());
    // The first and third servers were started, one after the other, and are gone again.
    EXPECT_EQ(pids.pids().size(), 2u);
    for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid));
    auto missing = co_await error_of([](MCPSessionPool& p) -> host::Task<void> {
      (void)p.get_session("first");
      co_return;
    }(pool));
    EXPECT_TRUE(is_error<host::KeyError>(missing, &message));
    EXPECT_EQ(message, "Session 'first' not found");
  });
}

TEST(SessionPool, CollectsToolsInPoolOrderAndARemovedSessionCannotBeRevived) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-pool-tools");
    MCPSessionPool pool;
    tavren_tools::MCPServerMap servers{{"b", testing::self_server_config("serve", pids)},
                                       {"a", testing::self_server_config("serve", pids)}};
    co_await pool.initialize_all_sessions(servers);
    EXPECT_TRUE(pool.is_initialized());
    EXPECT_EQ(pool.active_sessions(), (std::vector<std::string>{"b", "a"}));
    auto tools = co_await pool.get_all_tools();
    EXPECT_EQ(tools.size(), 12u);

    // A listing that took its snapshot before the pool was closed holds the old session; asking
    // it again must not start a server nobody will close.
    auto held = pool.get_session("b");
    co_await pool.close_all_sessions();
    EXPECT_EQ(pool.session_count(), 0u);
    auto revived = co_await error_of(held->list_tools());
    EXPECT_TRUE(is_error<host::ConnectionError>(revived));
    EXPECT_EQ(pids.pids().size(), 2u);
    for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid));

    // Closed, the pool starts over on the next initialisation.
    co_await pool.initialize_all_sessions(servers);
    EXPECT_EQ(pool.session_count(), 2u);
    co_await pool.close_session("a");
    co_await pool.close_session("nope");
    EXPECT_EQ(pool.session_count(), 1u);
    EXPECT_TRUE(pool.is_initialized());
    co_await pool.close_all_sessions();
    for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid));
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client
