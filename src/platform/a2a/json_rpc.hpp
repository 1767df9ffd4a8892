// The JSON-RPC 2.0 envelope of the protocol: method names, request parameters, error codes, and
// the error raised for an error response (by the client) or to produce one (by the server).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

namespace method {
inline constexpr std::string_view kMessageSend = "message/send";
inline constexpr std::string_view kMessageStream = "message/stream";
inline constexpr std::string_view kTasksGet = "tasks/get";
inline constexpr std::string_view kTasksCancel = "tasks/cancel";
inline constexpr std::string_view kTasksResubscribe = "tasks/resubscribe";
}  // namespace method

namespace error_code {
inline constexpr int kJsonParse = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternal = -32603;
inline constexpr int kTaskNotFound = -32001;
inline constexpr int kTaskNotCancelable = -32002;
inline constexpr int kPushNotificationNotSupported = -32003;
inline constexpr int kUnsupportedOperation = -32004;
inline constexpr int kContentTypeNotSupported = -32005;
inline constexpr int kInvalidAgentResponse = -32006;
}  // namespace error_code

// A JSON-RPC error: `what()` is the error's message.
class JsonRpcError : public host::Exception {
 public:
  JsonRpcError(int code, std::string message, host::Json data = nullptr)
      : host::Exception(std::move(message)), code_(code), data_(std::move(data)) {}
  int code() const noexcept { return code_; }
  const host::Json& data() const noexcept { return data_; }
  std::string_view kind() const noexcept override { return "JSONRPCError"; }
  // {"code": ..., "message": ..., "data": ...} (data only when not null).
  host::JsonObject to_json() const;
  // Reads an error object; anything malformed becomes an internal error describing it.
  static JsonRpcError from_json(const host::Json& value);

 private:
  int code_;
  host::Json data_;
};

// The standard errors with their standard messages.
JsonRpcError task_not_found_error();
JsonRpcError task_not_cancelable_error(std::string message = "Task cannot be canceled");
JsonRpcError unsupported_operation_error(std::string message = "This operation is not supported");
JsonRpcError invalid_params_error(std::string message = "Invalid parameters");
JsonRpcError internal_error(std::string message = "Internal error");

struct MessageSendConfiguration {
  std::vector<std::string> accepted_output_modes;
  std::optional<bool> blocking;
  std::optional<std::int64_t> history_length;
  std::optional<host::JsonObject> push_notification_config;
};

struct MessageSendParams {
  Message message;
  std::optional<MessageSendConfiguration> configuration;
  std::optional<host::JsonObject> metadata;

  static MessageSendParams from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

struct TaskQueryParams {
  std::string id;
  std::optional<std::int64_t> history_length;
  std::optional<host::JsonObject> metadata;

  static TaskQueryParams from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

struct TaskIdParams {
  std::string id;
  std::optional<host::JsonObject> metadata;

  static TaskIdParams from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

// A "message/stream" request; `id` is a string or an integer.
struct SendStreamingMessageRequest {
  host::Json id;
  MessageSendParams params;

  host::JsonObject to_json() const;
};

// One item of a streamed answer: a success response carrying an event, an error response, or,
// when the server sent something that is neither, the reason it could not be read (`malformed`),
// so that one bad item need not end the stream.
struct SendStreamingMessageResponse {
  host::Json id;
  std::optional<Event> result;
  std::optional<JsonRpcError> error;
  std::optional<std::string> malformed;

  bool is_success() const { return result.has_value(); }
  bool is_error() const { return error.has_value(); }
  // Raises host::ValidationError when the text is neither.
  static SendStreamingMessageResponse from_json(const host::Json& value);
};

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params}
host::JsonObject json_rpc_request(const host::Json& id, std::string_view method, host::JsonObject params);
host::JsonObject json_rpc_result(const host::Json& id, host::Json result);
// The text of json_rpc_result(id, event_to_json(event)), written straight out.
void write_json_rpc_result(host::JsonTextWriter& w, const host::Json& id, const Event& event);
host::JsonObject json_rpc_error(const host::Json& id, const JsonRpcError& error);

}  // namespace a2a
