// The server side of one MCP connection: reads requests from a stream, answers each through a
// RequestHandler in a task of its own (so a slow tool does not hold up the others), honours
// "notifications/cancelled", and replies to malformed messages with JSON-RPC errors.
#pragma once

#include <memory>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/streams.hpp"

namespace mcp {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The result object of `method`, or McpError for a JSON-RPC error reply; any other error becomes
  // an INTERNAL_ERROR reply.
  virtual host::Task<host::JsonObject> handle_request(std::string_view method, const host::JsonObject& params) = 0;
  // A notification from the client (other than cancellation, which the session handles).
  virtual void handle_notification(std::string_view /*method*/, const host::JsonObject& /*params*/) {}
};

// Serves until the read stream ends; then cancels the requests still running and returns.
// `handler` must outlive the call.
host::Task<void> serve_session(RequestHandler& handler, std::shared_ptr<ReadStream> read,
                               std::shared_ptr<WriteStream> write);

}  // namespace mcp
