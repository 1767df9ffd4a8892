// The MCP client through which an agent reaches all of its configured MCP servers at once. It
// initialises every session once, collects the tools of all servers, hands that list or one
// server's tools to its subclasses (the framework adapters, which turn raw MCP tools into the
// tools of an agent framework), calls tools and reads resources on the right server, and closes
// everything on cleanup(); afterwards it can be initialised again.
//
// Only subclasses are constructed (the constructor is protected). Each adds its own
//   host::Task<std::vector<FrameworkTool>> get_tools(std::optional<std::string> server = {});
// built from get_raw_mcp_tools(server); the base declares none, as each framework's tool type
// is its own.
//
// Threads: the sessions belong to the loop that initialised the client, its home (until cleanup()
// lets it go). initialize, get_raw_mcp_tools, get_session, call_tool, read_resource and cleanup may
// be awaited from any loop: away from home they run there as a task of their own (host::run_on),
// cancelling the caller cancels that task, and its result or error comes back to the caller. Once
// the home loop has ended or stopped running they fail with host::ConnectionError (cleanup then
// does nothing: the sessions went, or go, with their loop). is_initialized, get_tools_count and
// home_loop may be read from any thread (the counts are those the home loop saw last); the session
// pool, and a session get_session hands out, belong to the home loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
  // Without copying, connecting or initialising: 0 before initialisation. Every server's count is
  // that of the collected list; one server's, that of its session's tools as of the home loop's
  // last call through this client.
  std::size_t get_tools_count(std::optional<std::string> server = std::nullopt) const;
  host::Task<std::shared_ptr<PersistentMCPSession>> get_session(std::string server_name);
  host::Task<::mcp::CallToolResult> call_tool(std::string server_name, std::string tool_name, host::JsonObject arguments);
  host::Task<::mcp::ReadResourceResult> read_resource(std::string server_name, std::string resource_uri);
  // Closes every session (also those a cancelled initialisation left in the pool); never raises
  // an ordinary error. Called while an initialisation sets the servers up, it does not wait for
  // it: that initialisation closes what it opened once its servers have answered, and fails with
  // host::ConnectionError.
  virtual host::Task<void> cleanup();
  bool is_initialized() const noexcept { return _initialized.load(); }
  // The loop the sessions live on; std::nullopt before initialisation and after cleanup().
  std::optional<host::Executor> home_loop() const;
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

  // Where a call from the current loop runs: here (the home, or no home yet), away at `loop`, or
  // nowhere because the home loop has ended. With `claim`, a client without a home takes this loop.
  enum class Where { here, away, gone };
  Where where(host::Executor& loop, bool claim);
  // Runs `task` at home, from wherever the caller is (with `claim`, a client without a home makes
  // this loop its home). host::ConnectionError once the home loop has ended.
  template <class T>
  host::Task<T> at_home(host::Task<T> task, bool claim = false);

  // The bodies of the public calls, on the home loop.
  host::Task<void> initialize_at_home();
  host::Task<std::vector<::mcp::Tool>> get_raw_mcp_tools_at_home(std::optional<std::string> server);
  host::Task<std::shared_ptr<PersistentMCPSession>> get_session_at_home(std::string server_name);
  host::Task<::mcp::CallToolResult> call_tool_at_home(std::string server_name, std::string tool_name,
                                                      host::JsonObject arguments);
  host::Task<::mcp::ReadResourceResult> read_resource_at_home(std::string server_name, std::string resource_uri);
  host::Task<void> cleanup_at_home();

  // Forgets the home loop: nothing of the client is left there.
  void let_home_go();

  // Records what get_tools_count answers from any thread; on the home loop, after each change of
  // the collected list or the sessions.
  void publish_tools_counts();

  std::vector<::mcp::Tool> _tools_cache;
  std::uint64_t cache_generation_ = 0;
  struct ToolsCounts {
    std::size_t all = 0;
    std::vector<std::pair<std::string, std::size_t>> by_server;
  };
  mutable std::mutex counts_mutex_;
  ToolsCounts counts_;
  std::atomic<bool> _initialized{false};
  host::AsyncLock _init_lock;
  // On the home loop: the initialisations under way there (waiting for the lock included), whether
  // one is setting up the servers, and whether a clean-up came meanwhile.
  std::size_t initializations_ = 0;
  bool setting_up_ = false;
  bool cleanup_requested_ = false;

  struct Home {
    host::Executor loop;
    std::weak_ptr<const void> alive;
  };
  mutable std::mutex home_mutex_;
  std::optional<Home> home_;
};

}  // namespace tavren_agents::mcp::client
