// The MCP client through which an agent reaches all of its configured MCP servers at once. It
// initialises every session once, collects the tools of all servers, hands that list or one
// server's tools to its subclasses (the framework adapters, which turn raw MCP tools into the
// tools of an agent framework), calls tools and reads resources on the right server, and closes
// everything on cleanup(); afterwards it can be initialised again.
//
// Only subclasses are constructed. Each adds its own
//   host::Task<std::vector<FrameworkTool>> get_tools(std::optional<std::string> server = {});
// built from get_raw_mcp_tools(server).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/tavren_tools/mcp_client.hpp"
#include "platform/tavren_tools/mcp_types.hpp"
#include "tavren_agents/mcp/client/session_pool.hpp"

namespace tavren_agents::mcp::client {

class BaseMCPClient : public tavren_tools::MCPClient {
 public:
  ~BaseMCPClient() override;

  // Idempotent; raises the error with which a server could not be set up.
  // Virtual so that a subclass adds its own steps and the base's lazy paths and failure clean-up
  // run them too.
  virtual host::Task<void> initialize();
  // Every server's tools (the list collected at initialisation, refreshed after a session set
  // itself up again), or one server's; initialises first when needed.
  host::Task<std::vector<::mcp::Tool>> get_raw_mcp_tools(std::optional<std::string> server = std::nullopt);
  // Without copying, connecting or initialising: 0 before initialisation.
  std::size_t get_tools_count(std::optional<std::string> server = std::nullopt) const;
  host::Task<std::shared_ptr<PersistentMCPSession>> get_session(std::string server_name);
  host::Task<::mcp::CallToolResult> call_tool(std::string server_name, std::string tool_name, host::JsonObject arguments);
  host::Task<::mcp::ReadResourceResult> read_resource(std::string server_name, std::string resource_uri);
  // Closes every session (also those a cancelled initialisation left in the pool); never raises
  // an ordinary error.
  virtual host::Task<void> cleanup();
  bool is_initialized() const noexcept { return _initialized; }
  SessionMap active_sessions() const;
  std::size_t get_session_count() const noexcept { return session_pool.session_count(); }

  std::optional<std::string> _get_annotated_server(const tavren_tools::MCPResource& resource) const;
  std::string _get_default_server() const;
  std::string _determine_server_name_for_resource(const tavren_tools::MCPResource& resource) const;

  MCPSessionPool session_pool;

 protected:
  explicit BaseMCPClient(tavren_tools::MCPServerMap servers);

 private:
  // The sum of the sessions' set-up counts: when it moves, some session set itself up again.
  std::uint64_t sessions_generation() const;

  std::vector<::mcp::Tool> _tools_cache;
  std::uint64_t cache_generation_ = 0;
  bool _initialized = false;
  host::AsyncLock _init_lock;
};

}  // namespace tavren_agents::mcp::client
