// One long-lived MCP client session to one configured server, reused for every tool listing,
// tool call and resource read on it: the handshake is made once, the server's tools are cached,
// and the session sets itself up again on demand when it was marked for reconnection, closed, or
// lost its connection.
//
// Belongs to the loop that created it (for a client's sessions, the MCP sessions loop, see
// base_mcp_client.hpp): not for use from several threads; callers on other loops go through the
// client.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/client_session.hpp"
#include "tavren_agents/mcp/client/connection_manager.hpp"

namespace tavren_agents::mcp::client {

class PersistentMCPSession : public std::enable_shared_from_this<PersistentMCPSession> {
 public:
  PersistentMCPSession(std::string server_name, tavren_tools::MCPConfiguration config);
  ~PersistentMCPSession();
  PersistentMCPSession(const PersistentMCPSession&) = delete;
  PersistentMCPSession& operator=(const PersistentMCPSession&) = delete;

  // Connects and makes the handshake once. host::ConnectionError "Failed to initialize MCP session
  // for <server>: <error>". A set-up cut off by a cancellation or a time bound closes what it had
  // opened before the cancellation goes on.
  host::Task<void> initialize();
  // The server's tool's result, unchanged; every failure as host::ConnectionError
  // "Tool call '<name>' failed on <server>: <error>".
  host::Task<::mcp::CallToolResult> call_tool(std::string name, host::JsonObject arguments);
  // host::ConnectionError "Reading resource '<uri>' failed on <server>: <error>".
  host::Task<::mcp::ReadResourceResult> read_resource(std::string uri);
  // The read without the connection check.
  host::Task<::mcp::ReadResourceResult> _execute_read_resource(std::string uri);
  // A copy of the cached tools, after the connection check.
  host::Task<std::vector<::mcp::Tool>> list_tools();
  std::size_t get_tools_count() const noexcept { return tools.size(); }
  host::Task<void> ensure_connected();
  [[noreturn]] void _handle_connection_error(std::exception_ptr e, const std::string& operation);
  // Closes gracefully; never raises an ordinary error.
  host::Task<void> disconnect();
  host::Task<void> _cleanup_on_error();
  bool is_initialized() const;

  // Retires the session for good: later requests fail instead of connecting again. Its pool does
  // this when it removes the session, so that a request racing the removal cannot revive it.
  void retire() noexcept { retired_ = true; }
  bool is_retired() const noexcept { return retired_; }
  // Counts completed set-ups, so that holders of a copy of the tools can tell when it is stale.
  std::uint64_t generation() const noexcept { return generation_; }

  const std::string server_name;
  const tavren_tools::MCPConfiguration config;
  MCPConnectionManager connection_manager;
  std::unique_ptr<::mcp::ClientSession> client_session;
  std::vector<::mcp::Tool> tools;

 private:
  bool connection_gone() const;
  host::Task<void> set_up();

  bool _initialized = false;
  bool retired_ = false;
  std::uint64_t generation_ = 0;
  host::AsyncLock _lock;
};

}  // namespace tavren_agents::mcp::client
