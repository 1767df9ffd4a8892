#include "tavren_agents/mcp/client/persistent_session.hpp"

#include "host/errors.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& persistent_session_logger() {
  static host::Logger& l =
      utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.persistent_session");
  return l;
}

// A client session opened on a connection's streams, with the server's answer to its handshake.
struct Handshaken {
  std::unique_ptr<::mcp::ClientSession> session;
  ::mcp::InitializeResult result;
};

// Opens a client session on the streams and makes its handshake; a session whose handshake fails
// goes with it.
host::Task<void> open_client_session(std::shared_ptr<Handshaken> into, std::shared_ptr<::mcp::ReadStream> read,
                                     std::shared_ptr<::mcp::WriteStream> write) {
  auto session = std::make_unique<::mcp::ClientSession>(std::move(read), std::move(write));
  co_await session->enter();
  into->result = co_await session->initialize();
  into->session = std::move(session);
}

}  // namespace

PersistentMCPSession::PersistentMCPSession(std::string server_name, tavren_tools::MCPConfiguration config)
    : server_name(std::move(server_name)),
      config(std::move(config)),
      connection_manager(this->server_name, this->config) {}

PersistentMCPSession::~PersistentMCPSession() = default;

// Also when the client session closed (its server ended the stream) while the manager still
// reports its connection: such a session cannot carry another request.
bool PersistentMCPSession::connection_gone() const {
  return !connection_manager.is_connected() || !client_session || client_session->is_closed();
}

bool PersistentMCPSession::is_initialized() const { return _initialized && connection_manager.is_connected(); }

host::Task<void> PersistentMCPSession::set_up() {
  persistent_session_logger().info("Initializing persistent session for {}", server_name);
  // The handshake is part of connecting: over streamable HTTP nothing else reaches the server, and
  // a server not up yet is tried again.
  auto handshaken = std::make_shared<Handshaken>();
  Handshake handshake = [handshaken](std::shared_ptr<::mcp::ReadStream> read, std::shared_ptr<::mcp::WriteStream> write) {
    return open_client_session(handshaken, std::move(read), std::move(write));
  };
  (void)co_await connection_manager.start(std::move(handshake));
  client_session = std::move(handshaken->session);
  const ::mcp::InitializeResult& result = handshaken->result;
  persistent_session_logger().debug("MCP handshake complete for {}: {}", server_name, host::to_json_text(result.capabilities.to_json()));
  // A capability declared with an empty map is declared all the same: servers announce their
  // tools as "tools": {}.
  if (result.capabilities.tools) {
    ::mcp::ListToolsResult listed = co_await client_session->list_tools();
    tools = std::move(listed.tools);
    persistent_session_logger().info("Cached {} tools for {}", tools.size(), server_name);
  } else {
    // The cache reflects the server as it is now, also after a reconnection: tools kept from
    // before would be offered although the server no longer has any.
    tools.clear();
    persistent_session_logger().info("No tools available for {}", server_name);
  }
  if (result.capabilities.resources) {
    ::mcp::ListResourcesResult listed = co_await client_session->list_resources();
    persistent_session_logger().debug("Found {} resources for {}", listed.resources.size(), server_name);
  }
  _initialized = true;
  ++generation_;
  persistent_session_logger().info("Session initialization complete for {}", server_name);
}

host::Task<void> PersistentMCPSession::initialize() {
  if (_initialized) co_return;
  auto guard = co_await _lock.scoped_lock();
  if (_initialized) co_return;
  if (retired_) throw host::ConnectionError("Session for " + server_name + " has been closed");
  std::exception_ptr cancelled;
  std::exception_ptr failure;
  try {
    co_await set_up();
    co_return;
  } catch (const host::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    persistent_session_logger().error(host::LogOptions{.exc_info = failure}, "Failed to initialize session for {}: {}",
                                      server_name, e.what());
  }
  if (failure) {
    co_await _cleanup_on_error();
    throw host::ConnectionError("Failed to initialize MCP session for " + server_name + ": " + host::describe(failure),
                                failure);
  }
  // A set-up cut off half-way (an outer time bound, a cancelled run) must not leave its
  // connection or its server process behind. The clean-up runs as a task of its own, so that a
  // further cancellation cannot cut it off in turn, and this call (which holds the session's lock
  // and, for a session no std::shared_ptr owns, the session itself) waits it out, however often it
  // is cancelled meanwhile: an initialize waiting for the lock must not set the session up under it.
  host::TaskHandle<void> cleanup = host::create_task(_cleanup_on_error());
  while (!cleanup.done()) {
    try {
      co_await cleanup.state()->wait(false);
    } catch (const host::CancelledError&) {
    }
  }
  co_await cleanup.result();  // done: its failure, if any, goes on
  std::rethrow_exception(cancelled);
}

host::Task<void> PersistentMCPSession::ensure_connected() {
  if (_initialized && !connection_gone()) co_return;
  persistent_session_logger().info("Reconnecting session for {}", server_name);
  _initialized = false;
  co_await initialize();
}

void PersistentMCPSession::_handle_connection_error(std::exception_ptr e, const std::string& operation) {
  std::string text = host::describe(e);
  persistent_session_logger().error("{} failed on {}: {}", operation, server_name, text);
  if (connection_gone()) {
    persistent_session_logger().info("Connection lost for {}, marking for reconnection", server_name);
    _initialized = false;
  }
  throw host::ConnectionError(operation + " failed on " + server_name + ": " + text, e);
}

host::Task<::mcp::CallToolResult> PersistentMCPSession::call_tool(std::string name, host::JsonObject arguments) {
  co_await ensure_connected();
  std::exception_ptr failure;
  try {
    // Written out only for the line: every call of the process passes through the one sessions
    // thread, and arguments may be large.
    if (persistent_session_logger().is_enabled_for(host::LogLevel::DEBUG))
      persistent_session_logger().debug("Calling tool '{}' on {} with args: {}", name, server_name,
                                        host::to_json_text(arguments));
    ::mcp::CallToolResult result = co_await client_session->call_tool(name, std::move(arguments));
    persistent_session_logger().debug("Tool '{}' completed successfully", name);
    co_return result;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  _handle_connection_error(failure, "Tool call '" + name + "'");
}

host::Task<::mcp::ReadResourceResult> PersistentMCPSession::read_resource(std::string uri) {
  co_await ensure_connected();
  co_return co_await _execute_read_resource(std::move(uri));
}

host::Task<::mcp::ReadResourceResult> PersistentMCPSession::_execute_read_resource(std::string uri) {
  std::exception_ptr failure;
  try {
    persistent_session_logger().debug("Reading resource '{}' on {}", uri, server_name);
    if (!client_session) throw host::ConnectionError("No client session");
    ::mcp::ReadResourceResult result = co_await client_session->read_resource(uri);
    persistent_session_logger().debug("Resource '{}' read successfully", uri);
    co_return result;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  _handle_connection_error(failure, "Reading resource '" + uri + "'");
}

host::Task<std::vector<::mcp::Tool>> PersistentMCPSession::list_tools() {
  co_await ensure_connected();
  co_return tools;
}

host::Task<void> PersistentMCPSession::disconnect() {
  persistent_session_logger().info("Disconnecting session for {}", server_name);
  auto guard = co_await _lock.scoped_lock();
  struct Finish {
    PersistentMCPSession* self;
    ~Finish() {
      self->_initialized = false;
      self->tools.clear();
      persistent_session_logger().info("Session disconnected for {}", self->server_name);
    }
  } finish{this};
  try {
    if (client_session) {
      try {
        co_await client_session->exit();
      } catch (const std::exception& e) {
        persistent_session_logger().warning("Error closing client session for {}: {}", server_name, e.what());
      }
      client_session.reset();
    }
    co_await connection_manager.stop();
  } catch (const std::exception& e) {
    persistent_session_logger().error("Error during disconnect for {}: {}", server_name, e.what());
  }
}

host::Task<void> PersistentMCPSession::_cleanup_on_error() {
  if (client_session) {
    try {
      co_await client_session->exit();
      client_session.reset();
    } catch (const std::exception& e) {
      persistent_session_logger().debug("Ignored cleanup error for client_session: {}", e.what());
    }
  }
  try {
    co_await connection_manager.stop();
  } catch (const std::exception& e) {
    persistent_session_logger().debug("Ignored cleanup error for connection_manager: {}", e.what());
  }
  _initialized = false;
  tools.clear();
}

}  // namespace tavren_agents::mcp::client
