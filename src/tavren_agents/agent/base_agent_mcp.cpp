// The MCP server configuration of an agent and the one-time start of its MCP tools.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/loop_tasks.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/agent/blocking_run.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/mcp/client/loop_home.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {
namespace {

// A client's clean-up, whose outcome goes to `report` (null: it went cleanly), never raised.
host::Task<void> cleanup_reported(std::shared_ptr<mcp::client::BaseMCPClient> client, BaseAgent::McpCleanupReport report) {
  std::exception_ptr failure;
  try {
    co_await client->cleanup();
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

// A replaced or closed client's clean-up: its problems are reported, never raised.
host::Task<void> cleanup_logged(std::shared_ptr<mcp::client::BaseMCPClient> client, std::string agent_name) {
  return cleanup_reported(std::move(client), warn_on_failure(std::move(agent_name)));
}

// The agent whose blocking run the current task belongs to.
host::ContextVar<const BaseAgent*> blocking_run_agent{"tavren_agents_blocking_run_agent"};

}  // namespace

struct BaseAgent::BlockingRunsHome {
  BlockingRunsHome()
      : guard(boost::asio::make_work_guard(io)), thread([this] {
          host::detail::LoopRunningScope running;
          io.run();
        }) {}
  BlockingRunsHome(const BlockingRunsHome&) = delete;
  BlockingRunsHome& operator=(const BlockingRunsHome&) = delete;
  // Blocks until the loop is gone: what still runs there is cancelled, and the loop's shut-down
  // lets go of what is bound to it.
  ~BlockingRunsHome() {
    boost::asio::post(io, [this] { host::detail::cancel_loop_tasks(io); });
    guard.reset();
    thread.join();
  }

  host::Executor loop() { return io.get_executor(); }

  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
};

struct BaseAgent::McpClientHome {
  host::Executor loop;
  std::weak_ptr<const void> alive;

  bool gone() const { return alive.expired(); }
};

std::shared_ptr<BaseAgent::McpClientHome> BaseAgent::mcp_client_home() const {
  const std::lock_guard state_lock(mcp_state_mutex_);
  return mcp_client_home_;
}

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

void BaseAgent::set_mcp_config(const host::Json& value) {
  if (!value.is_object()) throw host::ValueError("mcp_config must be a dict[str, dict[str, Any]]");
  _mcp_config = value.get_object();
  _mcp_tools_initialized = false;
  if (!_mcp_config.empty()) {
    _initialize_mcp_client();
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
  _initialize_mcp_client();
  _mcp_tools_initialized = false;
}

void BaseAgent::_set_mcp_client_safely(std::shared_ptr<mcp::client::BaseMCPClient> new_client) {
  std::shared_ptr<mcp::client::BaseMCPClient> previous;
  std::shared_ptr<McpClientHome> previous_home;
  {
    const std::lock_guard state_lock(mcp_state_mutex_);
    previous = std::move(mcp_client);
    previous_home = std::move(mcp_client_home_);
    mcp_client = std::move(new_client);
    if (!previous || previous == mcp_client) {
      mcp_client_home_ = std::move(previous_home);
      return;
    }
  }
  if (previous_home) {
    if (previous_home->gone()) {
      // Its loop ended and took the connection tasks with it; nothing is left to close.
      base_agent_logger().debug("Agent '{}': replaced MCP client's event loop has ended; nothing to clean up", name);
      return;
    }
    // The sessions run on the loop that started them, so their clean-up runs there too.
    host::co_spawn_detached(previous_home->loop, cleanup_logged(std::move(previous), name));
    return;
  }
  if (host::in_running_loop()) {
    host::co_spawn_detached(host::current_executor(), cleanup_logged(std::move(previous), name));
    return;
  }
  try {
    host::run_blocking(cleanup_logged(std::move(previous), name));
  } catch (const std::exception&) {
    // The clean-up has reported its own failure; one of the loop that ran it is ignored.
  }
}

host::Task<void> BaseAgent::_ensure_mcp_tools_initialized() {
  // The fast path of every run after the start: a flag read (and, with a client, whether its
  // loop still exists).
  if (_mcp_tools_initialized) {
    const auto home = mcp_client_home();
    if (!(home && home->gone())) co_return;
  }
  auto guard = co_await _mcp_init_lock.scoped_lock();
  if (const auto home = mcp_client_home(); home && home->gone()) {
    // A blocking run ended the loop the sessions lived on: start afresh on this loop.
    base_agent_logger().debug("Agent '{}': MCP client's event loop has ended; starting MCP again", name);
    std::shared_ptr<mcp::client::BaseMCPClient> released;
    {
      const std::lock_guard state_lock(mcp_state_mutex_);
      if (mcp_client_home_ == home) {
        mcp_client_home_.reset();
        released = std::move(mcp_client);
      }
      _mcp_tools_initialized = false;
    }
  }
  if (_mcp_tools_initialized) co_return;
  co_await _handle_mcp_client_initialization();
  if (!current_mcp_client()) co_return;
  co_await _perform_mcp_tool_registration();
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

std::shared_ptr<BaseAgent::BlockingRunsHome> BaseAgent::blocking_runs_home_for_this_run() {
  if (blocking_run_agent.get(nullptr) != this) return nullptr;
  const std::lock_guard state_lock(mcp_state_mutex_);
  // This run is counted until it ends, so the home lasts at least as long as the run.
  if (!blocking_runs_home_) blocking_runs_home_ = std::make_shared<BlockingRunsHome>();
  return blocking_runs_home_;
}

host::Task<void> BaseAgent::_perform_mcp_tool_registration() {
  // The client whose tools are registered here; another may have taken its place by the end.
  const std::shared_ptr<mcp::client::BaseMCPClient> client = current_mcp_client();
  host::Executor loop = host::current_executor();
  try {
    if (const auto home = blocking_runs_home_for_this_run()) {
      // A blocking run's own loop ends with it, while other blocking runs may still be using the
      // sessions: they are opened where every blocking run of the agent meets.
      loop = home->loop();
      co_await host::run_on(loop, _register_mcp_tools());
    } else {
      co_await _register_mcp_tools();
    }
  } catch (const std::exception& e) {
    host::LogOptions options;
    options.exc_info = std::current_exception();
    base_agent_logger().error(options, "Agent '{}': Failed to initialize MCP tools: {}", name, e.what());
    throw host::RuntimeError("Agent '" + name + "': MCP tool initialization failed: " + e.what(),
                             std::current_exception());
  }
  const std::lock_guard state_lock(mcp_state_mutex_);
  _mcp_tools_initialized = true;
  if (client && mcp_client == client) {
    mcp_client_home_ = std::make_shared<McpClientHome>(McpClientHome{loop, mcp::client::loop_lifetime(loop)});
    // The client's pipes and sockets belong to this loop: when the loop ends first (a caller's own
    // blocking loop around arun), the agent lets go of the client while the loop shuts down, and
    // the next run starts MCP afresh on its own loop.
    mcp::client::at_loop_shutdown(
        loop, [weak_agent = weak_from_this(), home = std::weak_ptr<McpClientHome>(mcp_client_home_)] {
          const auto agent = weak_agent.lock();
          if (!agent) return;
          std::shared_ptr<mcp::client::BaseMCPClient> released;
          {
            const std::lock_guard state_lock(agent->mcp_state_mutex_);
            if (!agent->mcp_client_home_ || agent->mcp_client_home_ != home.lock()) return;
            released = std::move(agent->mcp_client);
            agent->mcp_client_home_.reset();
            // Cleared with the client, so that no run finds the flag set and the client gone.
            agent->_mcp_tools_initialized = false;
          }
          base_agent_logger().debug("Agent '{}': MCP client's event loop is ending; its sessions go with it",
                                    agent->name);
        });
  }
}

host::Task<void> BaseAgent::_register_mcp_tools() { co_return; }

host::Task<void> BaseAgent::cleanup() {
  auto span = detail::trace_function("BaseAgent.cleanup");
  McpCleanupReport report = warn_on_failure(name);
  co_await close_mcp_client(std::move(report));
}

host::Task<void> BaseAgent::close_mcp_client(McpCleanupReport report) {
  std::shared_ptr<mcp::client::BaseMCPClient> client;
  std::shared_ptr<McpClientHome> home;
  {
    const std::lock_guard state_lock(mcp_state_mutex_);
    client = mcp_client;
    home = mcp_client_home_;
  }
  if (!client) co_return;
  if (home && home->gone()) {
    // The sessions went with their loop: nothing is left to close.
    report(nullptr);
    co_return;
  }
  if (home && !mcp::client::same_loop(home->loop, host::current_executor())) {
    // Not awaited from here: the sessions' loop may be one that no longer runs (a stopped
    // server's io thread), and the clean-up then waits there until that loop goes.
    host::co_spawn_detached(home->loop, cleanup_reported(std::move(client), std::move(report)));
    co_return;
  }
  co_await cleanup_reported(std::move(client), std::move(report));
}

void detail::refuse_inside_running_loop() {
  if (host::in_running_loop()) throw host::RuntimeError("a blocking run cannot be called from a running event loop");
}

host::Task<host::Json> detail::blocking_run(BaseAgent& agent, host::Task<host::Json> run) {
  {
    const std::lock_guard state_lock(agent.mcp_state_mutex_);
    ++agent.blocking_runs_;
  }
  auto marked = blocking_run_agent.set(&agent);
  std::exception_ptr failure;
  host::Json result;
  try {
    result = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  blocking_run_agent.reset(marked);
  co_await agent.end_blocking_run();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

host::Task<void> BaseAgent::end_blocking_run() {
  std::shared_ptr<BlockingRunsHome> home;
  // The client registered on the shared loop goes with it; the next run starts afresh.
  std::shared_ptr<mcp::client::BaseMCPClient> registered;
  // The agent's client whose start failed or was cancelled there and left sessions behind: closed,
  // and kept for the next run to start again.
  std::shared_ptr<mcp::client::BaseMCPClient> unregistered;
  {
    // One step with the count, so that a blocking run that begins after it never finds the flag
    // set for a client about to be closed.
    const std::lock_guard state_lock(mcp_state_mutex_);
    if (--blocking_runs_ > 0 || !blocking_runs_home_) co_return;
    home = std::move(blocking_runs_home_);
    if (mcp_client_home_ && mcp::client::same_loop(mcp_client_home_->loop, home->loop())) {
      registered = std::move(mcp_client);
      mcp_client_home_.reset();
      _mcp_tools_initialized = false;
    } else if (mcp_client) {
      const auto at = mcp_client->home_loop();
      if (at && mcp::client::same_loop(*at, home->loop())) unregistered = mcp_client;
    }
  }
  if (registered) co_await host::run_on(home->loop(), cleanup_logged(std::move(registered), name));
  if (unregistered) co_await host::run_on(home->loop(), cleanup_logged(std::move(unregistered), name));
  // Joins the loop's thread, away from this loop. (A named lambda: one made inside the co_await
  // expression had its capture destroyed twice.)
  auto end_home = [home = std::move(home)]() mutable { home.reset(); };
  co_await host::to_thread(std::move(end_home));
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
