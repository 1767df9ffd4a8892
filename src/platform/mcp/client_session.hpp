// The client side of one MCP session over a pair of message streams: the initialize handshake
// with version negotiation, requests matched to their replies by id, per-request time bounds,
// notifications and requests from the server.
//
//   mcp::ClientSession session(streams.read, streams.write);
//   co_await session.enter();                    // starts reading the server's messages
//   auto init = co_await session.initialize();
//   auto tools = co_await session.list_tools();
//   auto result = co_await session.call_tool("echo", {{"message", "hi"}});
//   co_await session.exit();
//
// Failures: McpError carrying the server's JSON-RPC error, McpError REQUEST_TIMEOUT when a bound
// runs out, McpError CONNECTION_CLOSED once the read stream has ended (every request then in
// flight fails with it, and so does every later one), the transport's own error when a message
// cannot be sent, host::ValidationError for a result that is not the record it should be.
//
// A session and its streams belong to the loop they were entered on: not for use from several
// threads (a caller on another loop hands its request over to that loop, host::run_on).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/streams.hpp"
#include "platform/mcp/types.hpp"

namespace mcp {

struct ClientSessionOptions {
  // Default bound for each request, in seconds; unset waits as long as the server takes.
  std::optional<double> read_timeout;
  Implementation client_info{"tavren-mcp-client", "1.0.0", std::nullopt, {}};
  // The revision asked for in the handshake; the server may answer with another supported one.
  std::string protocol_version{LATEST_PROTOCOL_VERSION};
  // Called with each notification the server sends (logging, progress, list changes, ...).
  std::function<void(const host::JsonObject& notification)> on_notification;
};

class ClientSession {
 public:
  ClientSession(std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write,
                ClientSessionOptions options = {});
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  // Stops reading if exit() was not awaited.
  ~ClientSession();

  // Starts the task that reads the server's messages.
  host::Task<void> enter();
  // Stops reading, closes the write stream and fails the requests still waiting.
  host::Task<void> exit();

  host::Task<InitializeResult> initialize();
  host::Task<void> send_ping();
  // Every page, the cursors followed.
  host::Task<ListToolsResult> list_tools();
  host::Task<ListResourcesResult> list_resources();
  // `read_timeout` replaces the session's default bound for this call.
  host::Task<CallToolResult> call_tool(std::string name, host::JsonObject arguments = {},
                                       std::optional<double> read_timeout = std::nullopt);
  host::Task<ReadResourceResult> read_resource(std::string uri);

  // Any request: the result object of the reply.
  host::Task<host::JsonObject> send_request(std::string method, std::optional<host::JsonObject> params,
                                            std::optional<double> timeout = std::nullopt);
  host::Task<void> send_notification(std::string method, std::optional<host::JsonObject> params = std::nullopt);

  // True once the server's stream has ended or exit() ran.
  bool is_closed() const noexcept;
  // Set by a successful initialize().
  const std::optional<InitializeResult>& initialize_result() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mcp
