#include "tavren_agents/mcp/client/base_mcp_client.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& base_mcp_client_logger() {
  static host::Logger& l = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.base_mcp_client");
  return l;
}

constexpr const char* kCleanedUpDuringInitialization = "BaseMCPClient was cleaned up during its initialization";
constexpr const char* kRetired = "The MCP client has been retired; its servers are not started again";
constexpr const char* kExiting = "The process is exiting; MCP servers are not started any more";

template <class T>
host::Task<void> store_into(host::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace

template <class T>
host::Task<T> BaseMCPClient::on_sessions(host::Task<T> task) {
  if (on_sessions_loop()) co_return co_await std::move(task);
  if constexpr (std::is_void_v<T>) {
    co_await host::run_on(sessions_loop(), std::move(task));
  } else {
    // The caller's frame outlives the task: run_on returns only once the task has ended.
    std::optional<T> out;
    co_await host::run_on(sessions_loop(), store_into(std::move(task), out));
    co_return std::move(*out);
  }
}

host::Task<void> BaseMCPClient::run_on_sessions(host::Task<void> task) { co_await on_sessions(std::move(task)); }

void BaseMCPClient::add_use() noexcept {
  const std::lock_guard lock(uses_mutex_);
  ++uses_;
}

void BaseMCPClient::end_use() noexcept {
  {
    const std::lock_guard lock(uses_mutex_);
    if (--uses_ > 0 || !close_when_idle_) return;
  }
  // The last use has ended: the close it held back runs now, holding the client. It decides again
  // under the set-up's lock, as a use may begin meanwhile.
  std::shared_ptr<BaseMCPClient> self = weak_from_this().lock();
  if (!self) return;
  try {
    host::co_spawn_detached(sessions_loop(), [](std::shared_ptr<BaseMCPClient> c) -> host::Task<void> {
      co_await c->close_if_idle();
    }(std::move(self)));
  } catch (...) {
    // Nothing could be queued: the sessions stay open until the next close or clean-up.
  }
}

std::shared_ptr<void> BaseMCPClient::hold_for_run() {
  std::shared_ptr<BaseMCPClient> self = shared_from_this();
  add_use();
  BaseMCPClient* client = self.get();
  return std::shared_ptr<void>(client, [self = std::move(self)](void*) mutable {
    self->end_use();
    let_go_on_sessions_loop(std::move(self));
  });
}

BaseMCPClient::BaseMCPClient(tavren_tools::MCPServerMap servers) : tavren_tools::MCPClient(std::move(servers)) {}

BaseMCPClient::~BaseMCPClient() = default;

void BaseMCPClient::publish_tools_counts() {
  const std::lock_guard lock(counts_mutex_);
  // Most calls change nothing: then nothing is copied.
  bool same = counts_.all == _tools_cache.size() && counts_.by_server.size() == session_pool.sessions.size();
  for (std::size_t i = 0; same && i < counts_.by_server.size(); ++i) {
    const auto& [name, session] = session_pool.sessions[i];
    same = counts_.by_server[i].first == name && counts_.by_server[i].second == session->get_tools_count();
  }
  if (same) return;
  counts_.all = _tools_cache.size();
  counts_.by_server.clear();
  counts_.by_server.reserve(session_pool.sessions.size());
  for (const auto& [name, session] : session_pool.sessions) counts_.by_server.emplace_back(name, session->get_tools_count());
}

std::uint64_t BaseMCPClient::sessions_generation() const {
  std::uint64_t sum = 0;
  for (const auto& [name, session] : session_pool.sessions) sum += session->generation();
  return sum;
}

host::Task<void> BaseMCPClient::initialize() {
  if (_initialized) {
    base_mcp_client_logger().debug("BaseMCPClient already initialized, skipping");
    co_return;
  }
  co_await on_sessions(initialize_there());
}

host::Task<void> BaseMCPClient::set_up_sessions() {
  co_await session_pool.initialize_all_sessions(servers());
  _tools_cache = co_await session_pool.get_all_tools();
}

host::Task<void> BaseMCPClient::initialize_there() {
  Use use(*this);
  auto guard = co_await _init_lock.scoped_lock();
  if (_initialized) {
    base_mcp_client_logger().debug("BaseMCPClient already initialized (post-lock), skipping");
    co_return;
  }
  if (retired_) throw host::ConnectionError(kRetired);
  // A server started now would outlive the exit's clean-up.
  if (sessions_loop_exiting()) throw host::ConnectionError(kExiting);
  setting_up_ = true;
  cleanup_requested_ = false;
  struct SetUpEnds {
    BaseMCPClient* self;
    ~SetUpEnds() {
      self->setting_up_ = false;
      self->cleanup_pending_ = false;
    }
  } set_up_ends{this};
  base_mcp_client_logger().info("Initializing BaseMCPClient with {} MCP servers", servers().size());
  std::exception_ptr failure;
  try {
    // Bounded, the first set-up as those after a close: a server that takes the connection and
    // never answers its handshake must not hold this lock, and every call waiting on it, for ever.
    if (const double bound = initialize_timeout_.load(); bound >= 0) {
      try {
        co_await host::wait_for(set_up_sessions(), bound);
      } catch (const host::TimeoutError&) {
        throw host::TimeoutError(fmt::format("Setting up the MCP sessions timed out after {:g} seconds", bound));
      }
    } else {
      co_await set_up_sessions();
    }
    if (cleanup_requested_) throw host::ConnectionError(kCleanedUpDuringInitialization);
    cache_generation_ = sessions_generation();
    publish_tools_counts();
    _initialized = true;
    base_mcp_client_logger().info("BaseMCPClient initialization complete: {} tools cached from {} sessions", _tools_cache.size(),
                  session_pool.session_count());
    co_return;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    base_mcp_client_logger().error(host::LogOptions{.exc_info = failure}, "Failed to initialize BaseMCPClient: {}", e.what());
  }
  // Done setting up: the clean-up (a subclass's steps included) closes whatever was opened, also
  // after a requested one, under the lock this call holds.
  setting_up_ = false;
  co_await cleanup(CleanupCall(CleanupCall::Kind::failed_set_up));
  std::rethrow_exception(failure);
}

host::Task<std::vector<::mcp::Tool>> BaseMCPClient::get_raw_mcp_tools(std::optional<std::string> server) {
  co_return co_await on_sessions(get_raw_mcp_tools_there(std::move(server)));
}

host::Task<std::vector<::mcp::Tool>> BaseMCPClient::get_raw_mcp_tools_there(std::optional<std::string> server) {
  Use use(*this);
  // The virtual: a subclass's own steps run on every path that initialises, here on the sessions loop.
  if (!_initialized) co_await initialize();
  if (!server || server->empty()) {
    // A session that set itself up again (after its connection broke) has fresh tools; the list
    // collected before could name tools its server no longer offers.
    if (std::uint64_t now = sessions_generation(); now != cache_generation_) {
      std::vector<::mcp::Tool> fresh;
      for (const auto& [name, session] : session_pool.sessions)
        fresh.insert(fresh.end(), session->tools.begin(), session->tools.end());
      _tools_cache = std::move(fresh);
      cache_generation_ = now;
      publish_tools_counts();
    }
    co_return _tools_cache;
  }
  if (!has_server(*server)) {
    base_mcp_client_logger().warning("Server '{}' not found in configuration", *server);
    co_return std::vector<::mcp::Tool>{};
  }
  std::shared_ptr<PersistentMCPSession> session;
  try {
    session = session_pool.get_session(*server);
  } catch (const host::KeyError&) {
    base_mcp_client_logger().warning("No active session found for server '{}'", *server);
    co_return std::vector<::mcp::Tool>{};
  }
  std::vector<::mcp::Tool> tools = co_await session->list_tools();
  publish_tools_counts();
  co_return tools;
}

std::size_t BaseMCPClient::get_tools_count(std::optional<std::string> server) const {
  if (!_initialized) return 0;
  const std::lock_guard lock(counts_mutex_);
  if (!server || server->empty()) return counts_.all;
  for (const auto& [name, count] : counts_.by_server)
    if (name == *server) return count;
  return 0;
}

std::size_t BaseMCPClient::get_session_count() const { return session_pool.session_count(); }

host::Task<std::shared_ptr<PersistentMCPSession>> BaseMCPClient::get_session(std::string server_name) {
  co_return co_await on_sessions(get_session_there(std::move(server_name)));
}

host::Task<std::shared_ptr<PersistentMCPSession>> BaseMCPClient::get_session_there(std::string server_name) {
  Use use(*this);
  if (!_initialized) co_await initialize();
  co_return session_pool.get_session(server_name);
}

host::Task<::mcp::CallToolResult> BaseMCPClient::call_tool(std::string server_name, std::string tool_name,
                                                           host::JsonObject arguments) {
  co_return co_await on_sessions(call_tool_there(std::move(server_name), std::move(tool_name), std::move(arguments)));
}

host::Task<::mcp::CallToolResult> BaseMCPClient::call_tool_there(std::string server_name, std::string tool_name,
                                                                 host::JsonObject arguments) {
  Use use(*this);
  auto session = co_await get_session_there(std::move(server_name));
  ::mcp::CallToolResult result = co_await session->call_tool(std::move(tool_name), std::move(arguments));
  // The session may have set itself up again, with other tools.
  publish_tools_counts();
  co_return result;
}

host::Task<::mcp::ReadResourceResult> BaseMCPClient::read_resource(std::string server_name, std::string resource_uri) {
  co_return co_await on_sessions(read_resource_there(std::move(server_name), std::move(resource_uri)));
}

host::Task<::mcp::ReadResourceResult> BaseMCPClient::read_resource_there(std::string server_name,
                                                                         std::string resource_uri) {
  Use use(*this);
  auto session = co_await get_session_there(std::move(server_name));
  ::mcp::ReadResourceResult result = co_await session->read_resource(std::move(resource_uri));
  publish_tools_counts();
  co_return result;
}

host::Task<void> BaseMCPClient::cleanup() { co_await cleanup(CleanupCall(CleanupCall::Kind::caller)); }

host::Task<void> BaseMCPClient::cleanup(CleanupCall call) { co_await on_sessions(cleanup_there(call)); }

host::Task<void> BaseMCPClient::cleanup_there(CleanupCall call) {
  // The clean-up of a failed set-up or of an idle close runs under the lock its caller holds.
  if (call.kind_ == CleanupCall::Kind::failed_set_up) {
    base_mcp_client_logger().info("Cleaning up BaseMCPClient resources");
    co_await close_sessions();
    co_return;
  }
  std::optional<host::AsyncLock::Guard> guard;
  if (call.kind_ == CleanupCall::Kind::caller) {
    // An initialisation under way holds the lock; closing the pool under its set-up would leave it
    // half set up (the servers still to come would join a closed pool). It is waited for within a
    // bound, as it may wait on servers that never answer.
    try {
      guard.emplace(co_await host::wait_for(_init_lock.scoped_lock(), CLEANUP_WAIT_SECONDS));
    } catch (const host::TimeoutError&) {
      if (setting_up_) {
        cleanup_requested_ = true;
        cleanup_pending_ = true;
        base_mcp_client_logger().debug("BaseMCPClient cleanup during initialization: the initialization closes its sessions");
        co_return;
      }
    }
    if (!guard) guard.emplace(co_await _init_lock.scoped_lock());
  }
  // Sessions a cancelled initialisation stored are closed as well: nothing may stay connected
  // behind an uninitialised client.
  if (!_initialized && session_pool.session_count() == 0) {
    base_mcp_client_logger().debug("BaseMCPClient cleanup called but not initialized, skipping");
    co_return;
  }
  base_mcp_client_logger().info("Cleaning up BaseMCPClient resources");
  co_await close_sessions();
}

host::Task<void> BaseMCPClient::close_sessions() {
  bool had_errors = false;
  // Cleared first: a call that comes meanwhile waits for the lock and sets the client up again.
  _initialized = false;
  struct Finish {
    BaseMCPClient* self;
    bool* had_errors;
    ~Finish() {
      self->_tools_cache.clear();
      self->_initialized = false;
      self->publish_tools_counts();
      if (*had_errors)
        base_mcp_client_logger().info("BaseMCPClient cleanup completed (session cleanup had errors)");
      else
        base_mcp_client_logger().info("BaseMCPClient cleanup completed successfully");
    }
  } finish{this, &had_errors};
  try {
    co_await session_pool.close_all_sessions();
  } catch (const host::TimeoutError& e) {
    had_errors = true;
    base_mcp_client_logger().warning("Timeout during BaseMCPClient cleanup: {}", e.what());
  } catch (const std::exception& e) {
    had_errors = true;
    base_mcp_client_logger().error(host::LogOptions{.exc_info = std::current_exception()},
                   "Unexpected error during BaseMCPClient cleanup: {}", e.what());
  }
}

host::Task<void> BaseMCPClient::close_when_idle() { co_await on_sessions(close_when_idle_there(false)); }

host::Task<void> BaseMCPClient::retire_when_idle() { co_await on_sessions(close_when_idle_there(true)); }

host::Task<void> BaseMCPClient::close_when_idle_there(bool retire) {
  {
    const std::lock_guard lock(uses_mutex_);
    close_when_idle_ = true;
    retire_when_idle_ = retire_when_idle_ || retire;
    // In use: the last use to end runs the close, and this call need not wait for the lock.
    if (uses_ > 0) co_return;
  }
  co_await close_if_idle();
}

host::Task<void> BaseMCPClient::close_if_idle() {
  // Decided under the set-up's lock, and the close begins without suspending after it: a call
  // that comes later finds the client closed and sets it up afresh, one already under way (or a
  // run's hold) keeps the sessions open and runs the close when it ends.
  auto guard = co_await _init_lock.scoped_lock();
  {
    const std::lock_guard lock(uses_mutex_);
    if (uses_ > 0 || !close_when_idle_) co_return;
    close_when_idle_ = false;
    if (std::exchange(retire_when_idle_, false)) retired_ = true;
  }
  co_await cleanup(CleanupCall(CleanupCall::Kind::idle));
}

SessionMap BaseMCPClient::active_sessions() const {
  if (!_initialized) return {};
  return session_pool.get_all_active_sessions();
}

std::optional<std::string> BaseMCPClient::_get_annotated_server(const tavren_tools::MCPResource& resource) const {
  if (servers().empty()) return std::nullopt;
  if (!resource.annotations) return std::nullopt;
  const auto& server = resource.annotations->server;
  if (server && !server->empty()) {
    if (has_server(*server)) return *server;
    base_mcp_client_logger().warning("Resource annotation requested server '{}' which is not configured; falling back", *server);
  }
  return std::nullopt;
}

std::string BaseMCPClient::_get_default_server() const {
  if (servers().empty()) throw host::ValueError("No MCP servers configured; cannot resolve server for resource");
  const std::string& first = servers().front().first;
  if (servers().size() > 1)
    base_mcp_client_logger().warning(
        "Multiple MCP servers configured but resource provided no annotation; defaulting to first server '{}'", first);
  return first;
}

std::string BaseMCPClient::_determine_server_name_for_resource(const tavren_tools::MCPResource& resource) const {
  try {
    if (auto annotated = _get_annotated_server(resource)) return *annotated;
    return _get_default_server();
  } catch (const std::exception& e) {
    std::string text = "Failed to determine server for resource " + resource.uri + ": " + e.what();
    base_mcp_client_logger().error(text);
    throw host::ValueError(text, std::current_exception());
  }
}

}  // namespace tavren_agents::mcp::client
