#include "tavren_agents/mcp/client/base_mcp_client.hpp"

#include <type_traits>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "tavren_agents/mcp/client/loop_home.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& base_mcp_client_logger() {
  static host::Logger& l = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.base_mcp_client");
  return l;
}

constexpr const char* kHomeGone = "The event loop the MCP sessions ran on has ended";
constexpr const char* kCleanedUpDuringInitialization = "BaseMCPClient was cleaned up during its initialization";

template <class T>
host::Task<void> store_into(host::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace

BaseMCPClient::Where BaseMCPClient::where(host::Executor& loop, bool claim) {
  const host::Executor current = host::current_executor();
  const std::lock_guard lock(home_mutex_);
  if (!home_) {
    if (claim) home_ = Home{current, loop_lifetime(current)};
    return Where::here;
  }
  // A loop that stopped running (a stopped server's io thread) would never run the call.
  if (home_->alive.expired() || loop_stopped(home_->loop)) return Where::gone;
  if (same_loop(home_->loop, current)) return Where::here;
  loop = home_->loop;
  return Where::away;
}

template <class T>
host::Task<T> BaseMCPClient::at_home(host::Task<T> task, bool claim) {
  host::Executor loop;
  switch (where(loop, claim)) {
    case Where::here:
      co_return co_await std::move(task);
    case Where::gone:
      throw host::ConnectionError(kHomeGone);
    case Where::away:
      break;
  }
  if constexpr (std::is_void_v<T>) {
    co_await host::run_on(loop, std::move(task));
  } else {
    // The caller's frame outlives the task: run_on returns only once the task has ended.
    std::optional<T> out;
    co_await host::run_on(loop, store_into(std::move(task), out));
    co_return std::move(*out);
  }
}

std::optional<host::Executor> BaseMCPClient::home_loop() const {
  const std::lock_guard lock(home_mutex_);
  if (!home_) return std::nullopt;
  return home_->loop;
}

BaseMCPClient::BaseMCPClient(tavren_tools::MCPServerMap servers) : tavren_tools::MCPClient(std::move(servers)) {}

BaseMCPClient::~BaseMCPClient() = default;

void BaseMCPClient::publish_tools_counts() {
  ToolsCounts counts;
  counts.all = _tools_cache.size();
  counts.by_server.reserve(session_pool.sessions.size());
  for (const auto& [name, session] : session_pool.sessions) counts.by_server.emplace_back(name, session->get_tools_count());
  const std::lock_guard lock(counts_mutex_);
  counts_ = std::move(counts);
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
  co_await at_home(initialize_at_home(), true);
}

host::Task<void> BaseMCPClient::initialize_at_home() {
  bool moved = false;
  {
    // The home moved while this call was on its way to it (a clean-up let it go and another loop
    // took it): the sessions are set up there, not here.
    const std::lock_guard lock(home_mutex_);
    moved = home_ && !same_loop(home_->loop, host::current_executor());
  }
  if (moved) {
    // This class's own: a subclass's steps run once, in the call that brought this one here.
    co_await BaseMCPClient::initialize();
    co_return;
  }
  // While any initialisation is under way here, waiting for the lock included, the home stays:
  // what it sets up belongs to this loop.
  ++initializations_;
  struct Leave {
    BaseMCPClient* self;
    ~Leave() {
      if (--self->initializations_ == 0 && !self->_initialized && self->session_pool.session_count() == 0) self->let_home_go();
    }
  } leave{this};
  auto guard = co_await _init_lock.scoped_lock();
  if (_initialized) {
    base_mcp_client_logger().debug("BaseMCPClient already initialized (post-lock), skipping");
    co_return;
  }
  {
    // A failed start that came first let the home go: the sessions started now live here.
    const std::lock_guard lock(home_mutex_);
    if (!home_) home_ = Home{host::current_executor(), loop_lifetime(host::current_executor())};
  }
  setting_up_ = true;
  cleanup_requested_ = false;
  struct SetUpEnds {
    bool* setting_up;
    ~SetUpEnds() { *setting_up = false; }
  } set_up_ends{&setting_up_};
  base_mcp_client_logger().info("Initializing BaseMCPClient with {} MCP servers", servers().size());
  std::exception_ptr failure;
  try {
    co_await session_pool.initialize_all_sessions(servers());
    _tools_cache = co_await session_pool.get_all_tools();
    if (cleanup_requested_) throw host::ConnectionError(kCleanedUpDuringInitialization);
    cache_generation_ = sessions_generation();
    publish_tools_counts();
    _initialized = true;
    base_mcp_client_logger().info("BaseMCPClient initialization complete: {} tools cached from {} sessions", _tools_cache.size(),
                  session_pool.session_count());
    co_return;
  } catch (const std::exception& e) {
    base_mcp_client_logger().error(host::LogOptions{.exc_info = std::current_exception()}, "Failed to initialize BaseMCPClient: {}",
                   e.what());
    failure = std::current_exception();
  }
  // Done setting up: the clean-up below closes whatever was opened, also after a requested one.
  setting_up_ = false;
  co_await cleanup();
  std::rethrow_exception(failure);
}

host::Task<std::vector<::mcp::Tool>> BaseMCPClient::get_raw_mcp_tools(std::optional<std::string> server) {
  if (!_initialized) co_await initialize();
  co_return co_await at_home(get_raw_mcp_tools_at_home(std::move(server)));
}

host::Task<std::vector<::mcp::Tool>> BaseMCPClient::get_raw_mcp_tools_at_home(std::optional<std::string> server) {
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

host::Task<std::shared_ptr<PersistentMCPSession>> BaseMCPClient::get_session(std::string server_name) {
  if (!_initialized) co_await initialize();
  co_return co_await at_home(get_session_at_home(std::move(server_name)));
}

host::Task<std::shared_ptr<PersistentMCPSession>> BaseMCPClient::get_session_at_home(std::string server_name) {
  if (!_initialized) co_await initialize();
  co_return session_pool.get_session(server_name);
}

host::Task<::mcp::CallToolResult> BaseMCPClient::call_tool(std::string server_name, std::string tool_name,
                                                           host::JsonObject arguments) {
  if (!_initialized) co_await initialize();
  co_return co_await at_home(call_tool_at_home(std::move(server_name), std::move(tool_name), std::move(arguments)));
}

host::Task<::mcp::CallToolResult> BaseMCPClient::call_tool_at_home(std::string server_name, std::string tool_name,
                                                                   host::JsonObject arguments) {
  auto session = co_await get_session_at_home(std::move(server_name));
  ::mcp::CallToolResult result = co_await session->call_tool(std::move(tool_name), std::move(arguments));
  // The session may have set itself up again, with other tools.
  publish_tools_counts();
  co_return result;
}

host::Task<::mcp::ReadResourceResult> BaseMCPClient::read_resource(std::string server_name, std::string resource_uri) {
  if (!_initialized) co_await initialize();
  co_return co_await at_home(read_resource_at_home(std::move(server_name), std::move(resource_uri)));
}

host::Task<::mcp::ReadResourceResult> BaseMCPClient::read_resource_at_home(std::string server_name,
                                                                           std::string resource_uri) {
  auto session = co_await get_session_at_home(std::move(server_name));
  ::mcp::ReadResourceResult result = co_await session->read_resource(std::move(resource_uri));
  publish_tools_counts();
  co_return result;
}

host::Task<void> BaseMCPClient::cleanup() {
  host::Executor loop;
  if (where(loop, false) == Where::gone) {
    // The sessions' pipes and sockets went with their loop: there is nothing left to close.
    base_mcp_client_logger().debug("BaseMCPClient cleanup: {}", kHomeGone);
    co_return;
  }
  co_await at_home(cleanup_at_home());
}

void BaseMCPClient::let_home_go() {
  const std::lock_guard lock(home_mutex_);
  home_.reset();
}

host::Task<void> BaseMCPClient::cleanup_at_home() {
  if (setting_up_) {
    // Closing the pool under the set-up would leave it half set up (the servers still to come
    // would join a closed pool), and waiting for the set-up would wait on the run that holds it:
    // the set-up closes what it opened once its servers have answered, and fails.
    cleanup_requested_ = true;
    base_mcp_client_logger().debug("BaseMCPClient cleanup during initialization: the initialization closes its sessions");
    co_return;
  }
  // Sessions a cancelled initialisation stored are closed as well: nothing may stay connected
  // behind an uninitialised client.
  if (!_initialized && session_pool.session_count() == 0) {
    base_mcp_client_logger().debug("BaseMCPClient cleanup called but not initialized, skipping");
    if (initializations_ == 0) let_home_go();
    co_return;
  }
  base_mcp_client_logger().info("Cleaning up BaseMCPClient resources");
  bool had_errors = false;
  struct Finish {
    BaseMCPClient* self;
    bool* had_errors;
    ~Finish() {
      self->_tools_cache.clear();
      self->_initialized = false;
      {
        const std::lock_guard lock(self->counts_mutex_);
        self->counts_ = ToolsCounts{};
      }
      // Nothing is left on the loop: a later initialisation may start anywhere (unless one is
      // already on its way here).
      if (self->initializations_ == 0) self->let_home_go();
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
