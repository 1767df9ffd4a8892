#include "platform/a2a/message.hpp"

#include "host/record_reader.hpp"
#include "host/json_writer.hpp"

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

namespace {

constexpr auto map_message = [](const Message& m, auto& f) {
  f.put("kind", "message");
  f.put("role", to_string(m.role));
  f.put("parts", m.parts);
  f.put("messageId", m.message_id);
  f.put_if("taskId", m.task_id);
  f.put_if("contextId", m.context_id);
  f.put_if("metadata", m.metadata);
  f.put_if("extensions", m.extensions);
  f.put_if("referenceTaskIds", m.reference_task_ids);
};

}  // namespace

host::JsonObject Message::to_json() const {
  return host::mapped_object(*this, map_message);
}

void write_json(host::JsonTextWriter& w, const Message& message) {
  host::write_mapped_object(w, message, map_message);
}

}  // namespace a2a
