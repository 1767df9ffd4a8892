// A served agent's stdio MCP server gets none of the server's sockets: once the server has
// stopped, its port is closed even while that child lives on.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/task.hpp"
#include "platform/mcp/testing/self_server.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

namespace tavren_agents::agent {
namespace {

host::JsonObject stdio_child_settings(const mcp::client::testing::PidFile& pids) {
  auto parameters = ::mcp::testing::self_server_parameters("serve", pids.path());
  host::JsonObject env;
  for (const auto& [key, value] : *parameters.env) env[key] = value;
  return host::JsonObject{{"command", parameters.command}, {"args", host::JsonArray{}}, {"env", std::move(env)}};
}

// The stdio server starts while the agent is served (on the test's loop, where it lives until the
// clean-up); the server stops; a client that connects to its port is refused.
TEST(ServedAgentStdioChild, AStoppedServersPortIsRefusedWhileItsStdioChildLives) {
  testing::QuietLogs quiet;
  mcp::client::testing::PidFile pids("served-stdio-child");
  LangGraphReactAgentOptions options;
  options.name = "served-with-child";
  options.model = testing::scripted_invoker({tavren_inference::ScriptedResponse::answer("done")});
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_child_settings(pids)}});
  host::run_blocking([&]() -> host::Task<void> {
    const host::Executor loop = co_await boost::asio::this_coro::executor;
    testing::ServedAgent served(loop, *agent, testing::on_io_threads(2));
    const std::uint16_t port = served.port();
    EXPECT_EQ((co_await agent->arun("start the tools", {})).at("output"), host::Json("done"));
    co_await served.stop();
    const std::vector<pid_t> children = pids.pids();
    EXPECT_EQ(children.size(), 1u);
    for (const pid_t child : children) EXPECT_FALSE(mcp::client::testing::process_gone(child));

    boost::asio::ip::tcp::socket probe(loop);
    auto [ec] = co_await probe.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << ec.message();
    co_await agent->cleanup();
  }());
}

}  // namespace
}  // namespace tavren_agents::agent
