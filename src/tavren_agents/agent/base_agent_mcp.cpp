// The MCP server configuration of an agent and the one-time start of its MCP tools.
#include <mutex>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "platform/mcp/session_end.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/agent/blocking_run.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/mcp/client/sessions_loop.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {
namespace {

// A client's clean-up, whose outcome goes to `report` (null: it went cleanly), never raised.
host::Task<void> cleanup_reported(std::shared_ptr<mcp::client::BaseMCPClient> client, BaseAgent::McpCleanupReport report) {
  std::exception_ptr failure;
  try {
    co_await client->cleanup();
    // Past its bound the clean-up only left its request with an initialisation under way: the
    // sessions are not closed yet, and that is no completed clean-up.
    if (client->cleanup_pending())
      throw host::ConnectionError("the MCP client's initialization is still under way; it closes its sessions when it ends");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  report(failure);
}

// The base agent's own report: a failure only.
BaseAgent::McpCleanupReport warn_on_failure(std::string agent_name) {
  return [agent_name = std::move(agent_name)](const std::exception_ptr& failure) {
    if (failure)
      base_agent_logger().warning("Agent '{}': Error during MCP client cleanup: {}", agent_name, host::describe(failure));
  };
}

// The clean-up of a client whose agent has ended, which nobody waits on: its sessions' DELETEs go
// on their way without it waiting for them, and the program's exit waits for those still on their
// way, all together, rather than each agent's end for its own (the agents that a program's main
// ends one after another). Its problems are reported, never raised.
host::Task<void> cleanup_at_agent_end(std::shared_ptr<mcp::client::BaseMCPClient> client, std::string agent_name) {
  (void)::mcp::session_ends_awaited.set(false);  // in this task's context alone
  co_await cleanup_reported(std::move(client), warn_on_failure(std::move(agent_name)));
}

// The sessions of a client close once no run holds them and no call uses them (`retire`: and stay
// closed, for a client the agent lets go of, whose tools a run may still hold); problems are
// reported, never raised. The client is let go of on the sessions loop.
host::Task<void> close_when_idle_logged(std::shared_ptr<mcp::client::BaseMCPClient> client, std::string agent_name,
                                        bool retire) {
  try {
    if (retire)
      co_await client->retire_when_idle();
    else
      co_await client->close_when_idle();
  } catch (const std::exception&) {
    warn_on_failure(std::move(agent_name))(std::current_exception());
  }
  mcp::client::let_go_on_sessions_loop(std::move(client));
}

}  // namespace

std::shared_ptr<mcp::client::BaseMCPClient> BaseAgent::current_mcp_client() const {
  const std::lock_guard state_lock(mcp_state_mutex_);
  return mcp_client;
}

host::JsonObject BaseAgent::mcp_config() const { return _mcp_config; }

tavren_tools::MCPServerMap BaseAgent::mcp_servers() const {
  tavren_tools::MCPServerMap servers;
  servers.reserve(_mcp_config.size());
  for (const auto& [name, settings] : _mcp_config) {
    servers.emplace_back(std::string(name),
                         tavren_tools::MCPConfiguration(settings.is_object() ? settings.get_object() : host::JsonObject{}));
  }
  return servers;
}

// Builds the client of every configured server. Should the hook fail, the client of the servers
// before goes too: the next run would register it as if it had them all, and the servers just
// configured would never connect; without a client, that run builds it again.
void BaseAgent::rebuild_mcp_client() {
  try {
    _initialize_mcp_client();
  } catch (...) {
    _set_mcp_client_safely(nullptr);
    throw;
  }
}

void BaseAgent::set_mcp_config(const host::Json& value) {
  if (!value.is_object()) throw host::ValueError("mcp_config must be a dict[str, dict[str, Any]]");
  _mcp_config = value.get_object();
  _mcp_tools_initialized = false;
  if (!_mcp_config.empty()) {
    rebuild_mcp_client();
  } else {
    // Dropping the client without closing it would leave its connections open.
    _set_mcp_client_safely(nullptr);
  }
}

void BaseAgent::add_mcp_server(const host::Json& mcp_config) {
  auto span = detail::trace_function("BaseAgent.add_mcp_server");
  if (!host::truthy(mcp_config)) throw host::ValueError("MCP configuration must not be empty or None");
  if (!mcp_config.is_object()) throw host::ValueError("mcp_config must be a dict[str, dict[str, Any]]");
  const auto& servers = mcp_config.get_object();
  for (const auto& [key, settings] : servers) {
    const std::string name(key);
    if (_mcp_config.contains(key)) throw host::KeyError("Server '" + name + "' already exists in MCP configuration");
    if (!settings.is_object()) {
      throw host::ValueError("Configuration for server '" + name + "' must be a dictionary");
    }
    const auto& map = settings.get_object();
    if (map.empty()) throw host::ValueError("Configuration for server '" + name + "' must not be empty");
    if (!map.contains("url") && !map.contains("command")) {
      throw host::ValueError("Server '" + name + "' missing required configuration: must have either 'url' or 'command'");
    }
  }
  for (const auto& [key, settings] : servers) _mcp_config[key] = settings;
  // Reset before the hook: should it fail, the servers just added still start on the next run.
  _mcp_tools_initialized = false;
  rebuild_mcp_client();
  _mcp_tools_initialized = false;
}

void BaseAgent::_set_mcp_client_safely(std::shared_ptr<mcp::client::BaseMCPClient> new_client) {
  std::shared_ptr<mcp::client::BaseMCPClient> previous;
  {
    const std::lock_guard state_lock(mcp_state_mutex_);
    previous = std::move(mcp_client);
    mcp_client = std::move(new_client);
    if (!previous || previous == mcp_client) return;
  }
  // Retired: a run still holding its tools keeps its sessions until it ends, and then they close
  // for good rather than start again for a stray call.
  if (host::in_running_loop()) {
    // On the sessions loop rather than the caller's: the caller's loop may end (a blocking run's)
    // before the clean-up has run, and the sessions live there anyway.
    host::co_spawn_detached(mcp::client::sessions_loop(), close_when_idle_logged(std::move(previous), name, true));
    return;
  }
  try {
    host::run_blocking(close_when_idle_logged(std::move(previous), name, true));
  } catch (const std::exception&) {
    // The clean-up has reported its own failure; one of the loop that ran it is ignored.
  }
}

BaseAgent::McpRunUse BaseAgent::hold_mcp_sessions_for_run() {
  std::shared_ptr<mcp::client::BaseMCPClient> client = current_mcp_client();
  if (!client) return nullptr;
  detail::join_blocking_run(*this);
  return client->hold_for_run();
}

host::Task<void> BaseAgent::_ensure_mcp_tools_initialized() {
  // The task may run on after its caller let go of the agent (one started with host::create_task,
  // say): its frame holds the agent (null for an agent no std::shared_ptr owns, which outlives it).
  return [](std::shared_ptr<BaseAgent> keep_alive, BaseAgent* agent) -> host::Task<void> {
    (void)keep_alive;
    if (agent->_mcp_tools_initialized) co_return;
    // No run's hold and no blocking run joined: the sessions are not this call's to close at its end.
    (void)co_await agent->start_mcp_tools_once(false);
  }(weak_from_this().lock(), this);
}

host::Task<BaseAgent::McpRunUse> BaseAgent::_ensure_mcp_tools_for_run() {
  // The fast path of every run after the start: a flag read, and the run's hold.
  if (_mcp_tools_initialized) co_return hold_mcp_sessions_for_run();
  co_return co_await start_mcp_tools_once(true);
}

host::Task<BaseAgent::McpRunUse> BaseAgent::start_mcp_tools_once(bool for_run) {
  auto guard = co_await _mcp_init_lock.scoped_lock();
  if (_mcp_tools_initialized) co_return for_run ? hold_mcp_sessions_for_run() : nullptr;
  co_await _handle_mcp_client_initialization();
  if (!current_mcp_client()) co_return nullptr;
  McpRunUse use = for_run ? hold_mcp_sessions_for_run() : nullptr;
  co_await _perform_mcp_tool_registration();
  co_return use;
}

host::Task<void> BaseAgent::_handle_mcp_client_initialization() {
  if (current_mcp_client()) co_return;
  if (_mcp_config.empty()) {
    base_agent_logger().debug("Agent '{}': MCP client not configured; skipping MCP tool registration", name);
    _mcp_tools_initialized = true;
    co_return;
  }
  _initialize_mcp_client();
  if (!current_mcp_client()) {
    base_agent_logger().warning("Agent '{}': MCP config present but agent type doesn't support MCP", name);
  }
}

host::Task<void> BaseAgent::_perform_mcp_tool_registration() {
  try {
    co_await _register_mcp_tools();
  } catch (const std::exception& e) {
    host::LogOptions options;
    options.exc_info = std::current_exception();
    base_agent_logger().error(options, "Agent '{}': Failed to initialize MCP tools: {}", name, e.what());
    throw host::RuntimeError("Agent '" + name + "': MCP tool initialization failed: " + e.what(),
                             std::current_exception());
  }
  _mcp_tools_initialized = true;
}

host::Task<void> BaseAgent::_register_mcp_tools() { co_return; }

host::Task<void> BaseAgent::cleanup() {
  auto span = detail::trace_function("BaseAgent.cleanup");
  McpCleanupReport report = warn_on_failure(name);
  co_await close_mcp_client(std::move(report));
}

host::Task<void> BaseAgent::close_mcp_client(McpCleanupReport report) {
  std::shared_ptr<mcp::client::BaseMCPClient> client = current_mcp_client();
  if (!client) co_return;
  // Awaited from any loop: the clean-up crosses to the sessions loop and comes back once the
  // sessions are closed.
  co_await cleanup_reported(std::move(client), std::move(report));
}

void BaseAgent::begin_blocking_run() {
  const std::lock_guard state_lock(mcp_state_mutex_);
  ++blocking_runs_;
}

host::Task<void> BaseAgent::end_blocking_run() {
  std::shared_ptr<mcp::client::BaseMCPClient> client;
  {
    const std::lock_guard state_lock(mcp_state_mutex_);
    if (--blocking_runs_ > 0 || !mcp_client) co_return;
    client = mcp_client;
  }
  // No server process runs on unattended after the last blocking run: the sessions close once no
  // run (served, asynchronous, a sub-agent's) holds them and no call uses them; a later call opens
  // them again.
  co_await close_when_idle_logged(std::move(client), name, false);
}

void BaseAgent::close_mcp_client_at_end() noexcept {
  std::shared_ptr<mcp::client::BaseMCPClient> client;
  {
    const std::lock_guard state_lock(mcp_state_mutex_);
    client = std::move(mcp_client);
  }
  if (!client) return;
  try {
    // On the sessions loop, which holds the client until its sessions are closed. From a thread
    // without a loop the agent's end waits for it: without the calling thread's own state, as an
    // agent kept in a static ends after that state at the process's exit.
    auto clean_up = [client = std::move(client), agent_name = name]() mutable {
      return cleanup_at_agent_end(std::move(client), std::move(agent_name));
    };
    if (host::in_running_loop())
      host::co_spawn_detached(mcp::client::sessions_loop(), clean_up());
    else
      (void)mcp::client::run_on_sessions_loop_and_wait(std::move(clean_up));
  } catch (...) {
    // Nothing to report to from a destructor: the clean-up has logged its own failure.
  }
}

host::AsyncGenerator<host::JsonObject> BaseAgent::arun_a2a_stream(std::string, host::JsonObject) {
  std::string cls(class_name());
  return host::make_generator<host::JsonObject>([cls](host::Yield<host::JsonObject>) -> host::Task<> {
    auto span = detail::trace_function("BaseAgent.arun_a2a_stream");
    // The body suspends once before it raises: a body that fails before its first suspension
    // upsets the generator start-up when it happens twice on one loop turn.
    co_await host::sleep(0);
    throw host::NotImplementedError("'" + cls + "' has not implemented the 'arun_a2a_stream' method.");
  });
}

}  // namespace tavren_agents::agent
