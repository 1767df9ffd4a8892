#include "platform/a2a/json_rpc.hpp"

#include <fmt/format.h>

#include "host/json_writer.hpp"
#include "host/record_reader.hpp"

namespace a2a {

host::JsonObject JsonRpcError::to_json() const {
  host::JsonObject out;
  out["code"] = code_;
  out["message"] = message();
  if (!data_.is_null()) out["data"] = data_;
  return out;
}

JsonRpcError JsonRpcError::from_json(const host::Json& value) {
  const auto* object = value.if_object();
  if (!object) return JsonRpcError(error_code::kInternal, "Malformed JSON-RPC error: " + host::to_json_text(value));
  const host::Json* code = host::find(*object, "code");
  if (!code || !code->is_number())
    return JsonRpcError(error_code::kInternal, "Malformed JSON-RPC error: " + host::to_json_text(value));
  const host::Json* data = host::find(*object, "data");
  return JsonRpcError(static_cast<int>(code->to_number<double>()), host::get_string(*object, "message"),
                      data ? *data : host::Json(nullptr));
}

JsonRpcError task_not_found_error() { return JsonRpcError(error_code::kTaskNotFound, "Task not found"); }
JsonRpcError task_not_cancelable_error(std::string message) {
  return JsonRpcError(error_code::kTaskNotCancelable, std::move(message));
}
JsonRpcError unsupported_operation_error(std::string message) {
  return JsonRpcError(error_code::kUnsupportedOperation, std::move(message));
}
JsonRpcError invalid_params_error(std::string message) {
  return JsonRpcError(error_code::kInvalidParams, std::move(message));
}
JsonRpcError internal_error(std::string message) { return JsonRpcError(error_code::kInternal, std::move(message)); }

namespace {

MessageSendParams read_send_params(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  MessageSendParams p;
  if (!r.is_object()) return p;
  if (r.has("message")) {
    p.message = Message::read(*r.raw("message"), r.child("message"), errors);
  } else {
    r.error("message", "field required");
  }
  if (r.has("configuration")) {
    host::RecordReader c(*r.raw("configuration"), r.child("configuration"), errors);
    MessageSendConfiguration config;
    config.accepted_output_modes = c.optional_string_list("acceptedOutputModes").value_or(std::vector<std::string>{});
    config.blocking = c.optional_bool("blocking");
    config.history_length = c.optional_int("historyLength");
    config.push_notification_config = c.optional_object("pushNotificationConfig");
    p.configuration = std::move(config);
  }
  p.metadata = r.optional_object("metadata");
  return p;
}

}  // namespace

MessageSendParams MessageSendParams::from_json(const host::Json& value) {
  return host::read_record<MessageSendParams>(host::RecordErrorStyle::counted_lines,
                                              "MessageSendParams", value, read_send_params);
}

host::JsonObject MessageSendParams::to_json() const {
  host::JsonObject out;
  out["message"] = message.to_json();
  if (configuration) {
    host::JsonObject c;
    host::JsonArray modes;
    for (const auto& m : configuration->accepted_output_modes) modes.emplace_back(m);
    c["acceptedOutputModes"] = std::move(modes);
    host::put_if(c, "blocking", configuration->blocking);
    if (configuration->history_length) c["historyLength"] = *configuration->history_length;
    host::put_if(c, "pushNotificationConfig", configuration->push_notification_config);
    out["configuration"] = std::move(c);
  }
  host::put_if(out, "metadata", metadata);
  return out;
}

TaskQueryParams TaskQueryParams::from_json(const host::Json& value) {
  return host::read_record<TaskQueryParams>(
      host::RecordErrorStyle::counted_lines, "TaskQueryParams", value,
      [](const host::Json& v, const std::string& path, std::vector<std::string>& errors) {
        host::RecordReader r(v, path, errors);
        TaskQueryParams p;
        p.id = r.required_string("id");
        p.history_length = r.optional_int("historyLength");
        p.metadata = r.optional_object("metadata");
        return p;
      });
}

host::JsonObject TaskQueryParams::to_json() const {
  host::JsonObject out{{"id", id}};
  if (history_length) out["historyLength"] = *history_length;
  host::put_if(out, "metadata", metadata);
  return out;
}

TaskIdParams TaskIdParams::from_json(const host::Json& value) {
  return host::read_record<TaskIdParams>(
      host::RecordErrorStyle::counted_lines, "TaskIdParams", value,
      [](const host::Json& v, const std::string& path, std::vector<std::string>& errors) {
        host::RecordReader r(v, path, errors);
        TaskIdParams p;
        p.id = r.required_string("id");
        p.metadata = r.optional_object("metadata");
        return p;
      });
}

host::JsonObject TaskIdParams::to_json() const {
  host::JsonObject out{{"id", id}};
  host::put_if(out, "metadata", metadata);
  return out;
}

host::JsonObject SendStreamingMessageRequest::to_json() const {
  return json_rpc_request(id, method::kMessageStream, params.to_json());
}

SendStreamingMessageResponse SendStreamingMessageResponse::from_json(const host::Json& value) {
  return host::read_record<SendStreamingMessageResponse>(
      host::RecordErrorStyle::counted_lines, "SendStreamingMessageResponse", value,
      [](const host::Json& v, const std::string& path, std::vector<std::string>& errors) {
        host::RecordReader r(v, path, errors);
        SendStreamingMessageResponse out;
        if (const host::Json* id = r.raw("id")) out.id = *id;
        if (r.present("error")) {
          out.error = JsonRpcError::from_json(*r.raw("error"));
        } else if (r.has("result")) {
          out.result = read_event(*r.raw("result"), "result", errors);
        } else {
          r.error("result", "a response needs 'result' or 'error'");
        }
        return out;
      });
}

host::JsonObject json_rpc_request(const host::Json& id, std::string_view method, host::JsonObject params) {
  return host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

namespace {

template <class Fields, class Result>
void map_result(Fields& f, const host::Json& id, Result&& result) {
  f.put("jsonrpc", "2.0");
  f.put("id", id);
  f.put("result", std::forward<Result>(result));
}

}  // namespace

host::JsonObject json_rpc_result(const host::Json& id, host::Json result) {
  host::JsonObjectFields f;
  map_result(f, id, std::move(result));
  return f.take();
}

void write_json_rpc_result(host::JsonTextWriter& w, const host::Json& id, const Event& event) {
  w.begin_object();
  host::JsonTextFields f(w);
  map_result(f, id, event);
  w.end_object();
}

host::JsonObject json_rpc_error(const host::Json& id, const JsonRpcError& error) {
  return host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error.to_json()}};
}

}  // namespace a2a
