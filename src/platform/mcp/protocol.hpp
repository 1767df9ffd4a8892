// Protocol revisions and the JSON-RPC 2.0 frame MCP messages travel in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace mcp {

// The headers of the streamable HTTP transport.
inline constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";
inline constexpr std::string_view VERSION_HEADER = "MCP-Protocol-Version";

inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-06-18";
// The revision a streamable-HTTP server assumes when a request carries no version header.
inline constexpr std::string_view DEFAULT_NEGOTIATED_VERSION = "2025-03-26";
inline constexpr std::array<std::string_view, 3> SUPPORTED_PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26",
                                                                              "2025-06-18"};
bool is_supported_protocol_version(std::string_view version);

// JSON-RPC error codes, the standard ones and those MCP adds.
struct ErrorCode {
  static constexpr int PARSE_ERROR = -32700;
  static constexpr int INVALID_REQUEST = -32600;
  static constexpr int METHOD_NOT_FOUND = -32601;
  static constexpr int INVALID_PARAMS = -32602;
  static constexpr int INTERNAL_ERROR = -32603;
  static constexpr int CONNECTION_CLOSED = -32000;
  static constexpr int REQUEST_TIMEOUT = -32001;
};

struct ErrorData {
  int code = ErrorCode::INTERNAL_ERROR;
  std::string message;
  std::optional<host::Json> data;

  static ErrorData from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

// A JSON-RPC error: one the peer answered with, or one this side raises in the same form
// (time-outs, a closed connection). what() is the error's message.
class McpError : public host::Exception {
 public:
  explicit McpError(ErrorData error, std::exception_ptr cause = nullptr)
      : host::Exception(error.message, std::move(cause)), error_(std::move(error)) {}
  McpError(int code, std::string message) : McpError(ErrorData{code, std::move(message), std::nullopt}) {}
  const ErrorData& error() const noexcept { return error_; }
  int code() const noexcept { return error_.code; }
  std::string_view kind() const noexcept override { return "McpError"; }

 private:
  ErrorData error_;
};

// The four kinds of JSON-RPC 2.0 message; Invalid for anything else: no "jsonrpc": "2.0", a
// method that is not text, or an id that is neither text nor an integer (a request's id may not
// be null; only an error's may).
enum class MessageKind { Request, Notification, Response, Error, Invalid };
MessageKind message_kind(const host::JsonObject& message);

// An Invalid message that answers a request all the same: no "method", an id a request may have,
// and "result" or "error". Its id then, for the receiver to fail the call it answers rather than
// leave it waiting; nullptr for anything else.
const host::Json* reply_id_of_invalid(const host::JsonObject& message);
// Whether the message says it is JSON-RPC 2.0 ("jsonrpc": "2.0").
bool has_jsonrpc_version(const host::JsonObject& message);

host::JsonObject make_request(const host::Json& id, std::string_view method,
                              std::optional<host::JsonObject> params = std::nullopt);
host::JsonObject make_notification(std::string_view method, std::optional<host::JsonObject> params = std::nullopt);
host::JsonObject make_response(const host::Json& id, host::JsonObject result);
host::JsonObject make_error_response(const host::Json& id, const ErrorData& error);

// The error a receiver answers an Invalid message with: INVALID_REQUEST, under the message's id
// when it has one that can be answered, else under a null id.
host::JsonObject invalid_request_reply(const host::JsonObject& message);

// The messages of one wire text: an object, or a batch (array) of them. An element that is not an
// object comes as an empty object, and an empty batch as one: each an Invalid message, answered
// as JSON-RPC answers it. `batch` (when given) learns whether the replies are due as a batch.
// Malformed JSON, or a value neither object nor array, raises host::ValueError.
std::vector<host::JsonObject> parse_messages(std::string_view text, bool* batch = nullptr);

// The id as text, for lookups that must treat 1 and "1" apart ("n:1", "s:1").
std::string id_key(const host::Json& id);

}  // namespace mcp
