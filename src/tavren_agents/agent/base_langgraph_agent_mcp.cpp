// The MCP hooks of a graph agent: the client for the configured servers, the registration of
// their tools on the first run, and the clean-up of the client's sessions.
#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/mcp/client/langchain/client.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace {

host::Logger& base_langgraph_agent_mcp_logger() { return detail::base_langgraph_agent_logger(); }

using mcp::client::langchain::LangchainMCPClient;

host::Task<std::vector<langchain_core::ToolPtr>> connect_and_list(std::shared_ptr<LangchainMCPClient> client) {
  co_await client->initialize();
  co_return co_await client->get_tools();
}

}  // namespace

void BaseLangGraphAgent::_initialize_mcp_client() {
  std::shared_ptr<LangchainMCPClient> client;
  if (!mcp_config().empty()) {
    client = std::make_shared<LangchainMCPClient>(mcp_servers());
    // The start-up's bound holds for every later set-up too (after the sessions were closed, a
    // tool call sets them up again).
    client->set_initialize_timeout(_mcp_init_timeout_seconds);
  }
  _set_mcp_client_safely(std::move(client));
}

host::Task<void> BaseLangGraphAgent::_register_mcp_tools() {
  const double bound = _mcp_init_timeout_seconds;
  std::vector<ToolPtr> fetched;
  bool timed_out = false;
  std::exception_ptr failure;
  try {
    base_langgraph_agent_mcp_logger().info("Agent '{}': Initializing MCP tools with persistent sessions.", name);
    auto client = std::dynamic_pointer_cast<LangchainMCPClient>(current_mcp_client());
    if (!client) throw host::RuntimeError(fmt::format("Agent '{}': the MCP client is not a LangChain MCP client", name));
    client->set_initialize_timeout(bound);
    // One bound for the whole start-up: a server that connects but never lists its tools must not
    // hold the first run (and the MCP lock) forever.
    host::Task<std::vector<ToolPtr>> start = connect_and_list(std::move(client));
    fetched = co_await host::wait_for(std::move(start), bound);

    if (fetched.empty()) {
      base_langgraph_agent_mcp_logger().warning("Agent '{}': No MCP tools retrieved from configured servers.", name);
      // Tools of a client that was replaced must not stay in the graph.
      if (!mcp_tools.empty()) {
        mcp_tools.clear();
        _rebuild_graph();
      }
      co_return;
    }
    // The tools of this client replace those of any earlier registration: a replaced client's
    // tools would call sessions that are closed, and a repeated registration would list each
    // tool twice.
    mcp_tools = fetched;
    base_langgraph_agent_mcp_logger().info("Agent '{}': Added {} persistent MCP tools to graph.", name, fetched.size());
    _rebuild_graph();
  } catch (const host::TimeoutError&) {
    timed_out = true;
    failure = std::current_exception();
  } catch (const std::exception& e) {
    host::LogOptions options;
    options.exc_info = std::current_exception();
    base_langgraph_agent_mcp_logger().error(options, "Agent '{}': Failed to initialize persistent MCP tools: {}", name, e.what());
    throw;
  }
  if (timed_out) {
    base_langgraph_agent_mcp_logger().error("Agent '{}': MCP initialization timed out", name);
    throw host::RuntimeError(fmt::format("Agent '{}': MCP initialization timed out after {:g} seconds", name, bound),
                             failure);
  }
}

host::Task<void> BaseLangGraphAgent::cleanup() {
  auto span = detail::trace_function("BaseLangGraphAgent.cleanup");
  if (!current_mcp_client()) co_return;
  McpCleanupReport report = [agent_name = name](const std::exception_ptr& failure) {
    if (failure) {
      base_langgraph_agent_mcp_logger().warning("Agent '{}': Error during MCP client cleanup: {}", agent_name,
                                                host::describe(failure));
    } else {
      base_langgraph_agent_mcp_logger().debug("Agent '{}': MCP client cleanup completed", agent_name);
    }
  };
  // The base closes the sessions on the loop they belong to. (The report is a named object: a
  // lambda made inside the co_await expression had its captures destroyed twice.)
  co_await close_mcp_client(std::move(report));
}

}  // namespace tavren_agents::agent
