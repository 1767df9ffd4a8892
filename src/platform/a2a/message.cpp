#include "platform/a2a/message.hpp"

#include "host/record_reader.hpp"

namespace a2a {

Message Message::read(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  Message m;
  if (!r.is_object()) return m;
  r.expect_kind("message");
  auto role = r.required_string("role");
  if (r.has("role")) {
    if (auto parsed = role_from_string(role)) {
      m.role = *parsed;
    } else {
      r.error("role", "must be 'user' or 'agent'");
    }
  }
  m.parts = r.required_list<Part>("parts", read_part);
  m.message_id = r.required_string("messageId");
  m.task_id = r.optional_string("taskId");
  m.context_id = r.optional_string("contextId");
  m.metadata = r.optional_object("metadata");
  m.extensions = r.optional_string_list("extensions");
  m.reference_task_ids = r.optional_string_list("referenceTaskIds");
  return m;
}

Message Message::from_json(const host::Json& value) {
  return host::read_record<Message>(host::RecordErrorStyle::counted_lines, "Message", value,
                                    &Message::read);
}

host::JsonObject Message::to_json() const {
  host::JsonObject out;
  out["kind"] = "message";
  out["role"] = to_string(role);
  out["parts"] = parts_to_json(parts);
  out["messageId"] = message_id;
  host::put_if(out, "taskId", task_id);
  host::put_if(out, "contextId", context_id);
  host::put_if(out, "metadata", metadata);
  host::put_if(out, "extensions", extensions);
  host::put_if(out, "referenceTaskIds", reference_task_ids);
  return out;
}

}  // namespace a2a
