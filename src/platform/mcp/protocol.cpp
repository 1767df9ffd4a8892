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

MessageKind message_kind(const host::JsonObject& message) {
  const host::Json* method = host::find(message, "method");
  const host::Json* id = host::find(message, "id");
  bool has_id = id && (id->is_string() || id->is_int64() || id->is_uint64());
  if (method && method->is_string()) return has_id ? MessageKind::Request : MessageKind::Notification;
  if (has_id || (id && id->is_null())) {
    if (message.contains("result")) return MessageKind::Response;
    if (message.contains("error")) return MessageKind::Error;
  }
  return MessageKind::Invalid;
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

std::vector<host::JsonObject> parse_messages(std::string_view text) {
  host::Json value = host::parse_json(text);
  std::vector<host::JsonObject> out;
  if (value.is_object()) {
    out.push_back(std::move(value.as_object()));
  } else if (value.is_array()) {
    for (auto& element : value.as_array())
      if (element.is_object()) out.push_back(std::move(element.as_object()));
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
