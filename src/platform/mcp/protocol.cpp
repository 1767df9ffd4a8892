#include "platform/mcp/protocol.hpp"

#include <algorithm>

namespace mcp {

bool is_supported_protocol_version(std::string_view version) {
  return std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), version) !=
         SUPPORTED_PROTOCOL_VERSIONS.end();
}

ErrorData ErrorData::from_json(const host::Json& value) {
  ErrorData out;
  if (!value.is_object()) {
    out.message = "Malformed error object";
    return out;
  }
  const auto& o = value.as_object();
  out.code = static_cast<int>(host::get_int(o, "code", ErrorCode::INTERNAL_ERROR));
  out.message = host::get_string(o, "message");
  if (const host::Json* data = host::find(o, "data")) out.data = *data;
  return out;
}

host::JsonObject ErrorData::to_json() const {
  host::JsonObject out{{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

namespace {

// JSON-RPC allows a string or a number; MCP narrows the number to an integer. Larger than any
// 64-bit integer or with a fraction, a number is not one of ours.
bool is_request_id(const host::Json& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

}  // namespace

bool has_jsonrpc_version(const host::JsonObject& message) {
  const host::Json* version = host::find(message, "jsonrpc");
  return version && version->is_string() && version->as_string() == "2.0";
}

MessageKind message_kind(const host::JsonObject& message) {
  if (!has_jsonrpc_version(message)) return MessageKind::Invalid;
  const host::Json* method = host::find(message, "method");
  const host::Json* id = host::find(message, "id");
  if (method) {
    if (!method->is_string()) return MessageKind::Invalid;
    // A notification has no id at all; a null id, or one of another type, makes no request.
    if (!id) return MessageKind::Notification;
    return is_request_id(*id) ? MessageKind::Request : MessageKind::Invalid;
  }
  if (!id) return MessageKind::Invalid;
  if (message.contains("result") && is_request_id(*id)) return MessageKind::Response;
  // An error may answer a message whose id could not be read: its id is then null.
  if (message.contains("error") && (is_request_id(*id) || id->is_null())) return MessageKind::Error;
  return MessageKind::Invalid;
}

const host::Json* reply_id_of_invalid(const host::JsonObject& message) {
  const host::Json* id = host::find(message, "id");
  if (!id || !is_request_id(*id) || message.contains("method")) return nullptr;
  return message.contains("result") || message.contains("error") ? id : nullptr;
}

host::JsonObject invalid_request_reply(const host::JsonObject& message) {
  const host::Json* id = host::find(message, "id");
  return make_error_response(id && is_request_id(*id) ? *id : host::Json(nullptr),
                             ErrorData{ErrorCode::INVALID_REQUEST, "Invalid Request", std::nullopt});
}

host::JsonObject make_request(const host::Json& id, std::string_view method, std::optional<host::JsonObject> params) {
  host::JsonObject out{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) out["params"] = std::move(*params);
  return out;
}

host::JsonObject make_notification(std::string_view method, std::optional<host::JsonObject> params) {
  host::JsonObject out{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) out["params"] = std::move(*params);
  return out;
}

host::JsonObject make_response(const host::Json& id, host::JsonObject result) {
  return host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

host::JsonObject make_error_response(const host::Json& id, const ErrorData& error) {
  return host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error.to_json()}};
}

std::vector<host::JsonObject> parse_messages(std::string_view text, bool* batch) {
  host::Json value = host::parse_json(text);
  std::vector<host::JsonObject> out;
  if (batch) *batch = false;
  if (value.is_object()) {
    out.push_back(std::move(value.as_object()));
  } else if (value.is_array()) {
    auto& elements = value.as_array();
    // An empty batch is one invalid message, answered with one error rather than a batch of them.
    if (elements.empty()) {
      out.emplace_back();
      return out;
    }
    if (batch) *batch = true;
    for (auto& element : elements) {
      if (element.is_object()) {
        out.push_back(std::move(element.as_object()));
      } else {
        out.emplace_back();
      }
    }
  } else {
    throw host::ValueError("A JSON-RPC message must be an object or an array");
  }
  return out;
}

std::string id_key(const host::Json& id) {
  if (id.is_string()) return "s:" + std::string(id.as_string());
  if (id.is_int64()) return "n:" + std::to_string(id.as_int64());
  if (id.is_uint64()) return "n:" + std::to_string(id.as_uint64());
  return "x:" + host::to_json_text(id);
}

}  // namespace mcp
