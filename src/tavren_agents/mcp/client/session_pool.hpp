// One persistent session per configured MCP server for one MCP client: created and initialised
// here, handed out by server name, their tools collected, closed one at a time or all together.
// Belongs to the MCP sessions loop (see base_mcp_client.hpp): not for use from several threads,
// but for session_count, which may be read from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "tavren_agents/mcp/client/persistent_session.hpp"

namespace tavren_agents::mcp::client {

using SessionMap = std::vector<std::pair<std::string, std::shared_ptr<PersistentMCPSession>>>;

class MCPSessionPool {
 public:
  MCPSessionPool() = default;
  MCPSessionPool(const MCPSessionPool&) = delete;
  MCPSessionPool& operator=(const MCPSessionPool&) = delete;

  host::Task<std::shared_ptr<PersistentMCPSession>> get_or_create_session(std::string server_name,
                                                                          tavren_tools::MCPConfiguration config);
  // Raises the first server's error (in configuration order) after closing every session.
  host::Task<void> initialize_all_sessions(tavren_tools::MCPServerMap server_configs);
  // Stored sessions whose is_initialized is true, in pool order.
  SessionMap get_all_active_sessions() const;
  std::vector<std::string> active_sessions() const;
  // Every stored session's tools, in pool order; a failing session is left out with a warning.
  host::Task<std::vector<::mcp::Tool>> get_all_tools();
  host::Task<void> close_session(std::string server_name);
  host::Task<void> close_all_sessions();
  bool is_initialized() const noexcept { return _initialized; }
  // The sessions stored, as of the pool's last change.
  std::size_t session_count() const noexcept { return stored_.load(); }
  // host::KeyError "Session '<name>' not found".
  std::shared_ptr<PersistentMCPSession> get_session(const std::string& server_name) const;

  // The pooled sessions in the order they were stored.
  SessionMap sessions;

 private:
  host::Task<void> _initialize_single_session(std::string server_name, tavren_tools::MCPConfiguration config);
  host::Task<void> _close_single_session(std::shared_ptr<PersistentMCPSession> session);
  SessionMap::iterator find(const std::string& server_name);

  // Records sessions.size() for session_count after every change.
  void count_sessions() noexcept { stored_.store(sessions.size()); }

  host::AsyncLock _lock;
  bool _initialized = false;
  std::atomic<std::size_t> stored_{0};
};

}  // namespace tavren_agents::mcp::client
