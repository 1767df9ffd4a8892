#include "tavren_agents/mcp/client/session_pool.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& session_pool_logger() {
  static host::Logger& l = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.session_pool");
  return l;
}

// The outcome of one concurrent operation: failures are kept as values so that one failing
// server does not cancel the others.
template <class T>
struct Outcome {
  T value{};
  std::exception_ptr error;
};

}  // namespace

SessionMap::iterator MCPSessionPool::find(const std::string& server_name) {
  return std::find_if(sessions.begin(), sessions.end(), [&](const auto& entry) { return entry.first == server_name; });
}

std::shared_ptr<PersistentMCPSession> MCPSessionPool::get_session(const std::string& server_name) const {
  for (const auto& [name, session] : sessions)
    if (name == server_name) return session;
  throw host::KeyError("Session '" + server_name + "' not found");
}

host::Task<std::shared_ptr<PersistentMCPSession>> MCPSessionPool::get_or_create_session(
    std::string server_name, tavren_tools::MCPConfiguration config) {
  auto guard = co_await _lock.scoped_lock();
  if (auto it = find(server_name); it != sessions.end()) {
    session_pool_logger().debug("Reusing existing session for {}", server_name);
    co_return it->second;
  }
  session_pool_logger().info("Creating new session for {}", server_name);
  auto session = std::make_shared<PersistentMCPSession>(server_name, std::move(config));
  std::exception_ptr failure;
  try {
    co_await session->initialize();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await session->disconnect();
    std::rethrow_exception(failure);
  }
  sessions.emplace_back(server_name, session);
  count_sessions();
  session_pool_logger().info("Session created and cached for {}", server_name);
  co_return session;
}

host::Task<void> MCPSessionPool::_initialize_single_session(std::string server_name,
                                                            tavren_tools::MCPConfiguration config) {
  try {
    co_await get_or_create_session(server_name, std::move(config));
    session_pool_logger().debug("Session initialized for {}", server_name);
  } catch (const std::exception& e) {
    session_pool_logger().debug("Failed to initialize session for {}: {}", server_name, e.what());
    throw;
  }
}

host::Task<void> MCPSessionPool::initialize_all_sessions(tavren_tools::MCPServerMap server_configs) {
  if (_initialized) {
    session_pool_logger().debug("Session pool already initialized");
    co_return;
  }
  session_pool_logger().info("Initializing session pool with {} servers", server_configs.size());
  if (server_configs.empty()) {
    _initialized = true;
    session_pool_logger().info("Session pool initialized (no servers configured)");
    co_return;
  }
  // All start together; the pool's lock lets them handshake one at a time, in this order.
  std::vector<host::TaskHandle<void>> running;
  for (auto& [name, config] : server_configs) running.push_back(host::create_task(_initialize_single_session(name, config)));
  std::exception_ptr first_error;
  std::exception_ptr cancelled;
  try {
    for (auto& task : running) {
      co_await task.state()->wait(false);
      if (auto error = task.exception()) {
        first_error = error;
        break;
      }
    }
  } catch (const host::CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // Nobody waits for the servers not yet connected: they stop instead of connecting for no one.
    // Each still holds the pool (and may hold its lock through a clean-up of its own), so the
    // call ends only once they have, however often it is cancelled meanwhile.
    for (auto& task : running) task.cancel();
    for (auto& task : running) {
      while (!task.done()) {
        try {
          co_await task.state()->wait(false);
        } catch (const host::CancelledError&) {
        }
      }
      (void)task.exception();
    }
    std::rethrow_exception(cancelled);
  }
  if (!first_error) {
    _initialized = true;
    session_pool_logger().info("Session pool initialized with {} active sessions", sessions.size());
    co_return;
  }
  session_pool_logger().error("Failed to initialize session pool: {}", host::describe(first_error));
  // Waits for the pool's lock, so it runs after the initialisations still queued for it.
  co_await close_all_sessions();
  for (auto& task : running) (void)task.exception();
  _initialized = false;
  std::rethrow_exception(first_error);
}

SessionMap MCPSessionPool::get_all_active_sessions() const {
  SessionMap out;
  for (const auto& entry : sessions)
    if (entry.second->is_initialized()) out.push_back(entry);
  return out;
}

std::vector<std::string> MCPSessionPool::active_sessions() const {
  std::vector<std::string> out;
  for (const auto& [name, session] : sessions)
    if (session->is_initialized()) out.push_back(name);
  return out;
}

host::Task<std::vector<::mcp::Tool>> MCPSessionPool::get_all_tools() {
  SessionMap snapshot;
  {
    auto guard = co_await _lock.scoped_lock();
    snapshot = sessions;
  }
  std::vector<host::Task<Outcome<std::vector<::mcp::Tool>>>> listings;
  for (const auto& entry : snapshot) {
    listings.push_back([](std::shared_ptr<PersistentMCPSession> s) -> host::Task<Outcome<std::vector<::mcp::Tool>>> {
      Outcome<std::vector<::mcp::Tool>> out;
      try {
        out.value = co_await s->list_tools();
      } catch (const std::exception&) {
        out.error = std::current_exception();
      }
      co_return out;
    }(entry.second));
  }
  std::vector<Outcome<std::vector<::mcp::Tool>>> results;
  if (!listings.empty()) results = co_await host::gather(std::move(listings));
  std::vector<::mcp::Tool> all;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const std::string& name = snapshot[i].first;
    if (results[i].error) {
      session_pool_logger().warning("Failed to get tools from {}: {}", name, host::describe(results[i].error));
      continue;
    }
    for (auto& tool : results[i].value) all.push_back(std::move(tool));
    session_pool_logger().debug("Added {} tools from {}", results[i].value.size(), name);
  }
  session_pool_logger().debug("Total tools available: {}", all.size());
  co_return all;
}

host::Task<void> MCPSessionPool::close_session(std::string server_name) {
  auto guard = co_await _lock.scoped_lock();
  auto it = find(server_name);
  if (it == sessions.end()) co_return;
  auto session = it->second;
  session->retire();
  session_pool_logger().info("Closing session for {}", server_name);
  struct Remove {
    MCPSessionPool* pool;
    std::string name;
    ~Remove() {
      if (auto at = pool->find(name); at != pool->sessions.end()) pool->sessions.erase(at);
      pool->count_sessions();
      session_pool_logger().info("Session {} removed from pool", name);
    }
  } remove{this, server_name};
  try {
    co_await session->disconnect();
  } catch (const std::exception& e) {
    session_pool_logger().warning("Error closing session {}: {}", server_name, e.what());
  }
}

host::Task<void> MCPSessionPool::_close_single_session(std::shared_ptr<PersistentMCPSession> session) {
  try {
    co_await session->disconnect();
    session_pool_logger().debug("Session {} closed successfully", session->server_name);
  } catch (const std::exception& e) {
    session_pool_logger().warning("Error closing session {}: {}", session->server_name, e.what());
  }
}

host::Task<void> MCPSessionPool::close_all_sessions() {
  auto guard = co_await _lock.scoped_lock();
  session_pool_logger().info("Closing all sessions in pool");
  std::vector<host::Task<void>> closing;
  for (const auto& [name, session] : sessions) {
    // Retired first: a listing that took its snapshot before this cannot bring the session back.
    session->retire();
    closing.push_back(_close_single_session(session));
  }
  if (!closing.empty()) co_await host::gather(std::move(closing));
  sessions.clear();
  count_sessions();
  _initialized = false;
  session_pool_logger().info("All sessions closed and pool cleared");
}

}  // namespace tavren_agents::mcp::client
