#include "platform/a2a/task.hpp"

#include "host/record_reader.hpp"

namespace a2a {

TaskStatus TaskStatus::read(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  TaskStatus s;
  if (!r.is_object()) return s;
  auto state = r.required_string("state");
  if (r.has("state")) {
    if (auto parsed = task_state_from_string(state)) {
      s.state = *parsed;
    } else {
      r.error("state", "not a task state");
    }
  }
  if (r.has("message")) s.message = Message::read(*r.raw("message"), r.child("message"), errors);
  s.timestamp = r.optional_string("timestamp");
  return s;
}

host::JsonObject TaskStatus::to_json() const {
  host::JsonObject out;
  out["state"] = to_string(state);
  if (message) out["message"] = message->to_json();
  host::put_if(out, "timestamp", timestamp);
  return out;
}

Artifact Artifact::read(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  Artifact a;
  if (!r.is_object()) return a;
  a.artifact_id = r.required_string("artifactId");
  a.name = r.optional_string("name");
  a.description = r.optional_string("description");
  a.parts = r.required_list<Part>("parts", read_part);
  a.metadata = r.optional_object("metadata");
  a.extensions = r.optional_string_list("extensions");
  return a;
}

Artifact Artifact::from_json(const host::Json& value) {
  return host::read_record<Artifact>(host::RecordErrorStyle::counted_lines, "Artifact", value,
                                     &Artifact::read);
}

host::JsonObject Artifact::to_json() const {
  host::JsonObject out;
  out["artifactId"] = artifact_id;
  host::put_if(out, "name", name);
  host::put_if(out, "description", description);
  out["parts"] = parts_to_json(parts);
  host::put_if(out, "metadata", metadata);
  host::put_if(out, "extensions", extensions);
  return out;
}

Task Task::read(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  Task t;
  if (!r.is_object()) return t;
  r.expect_kind("task");
  t.id = r.required_string("id");
  t.context_id = r.required_string("contextId");
  if (r.has("status")) {
    t.status = TaskStatus::read(*r.raw("status"), r.child("status"), errors);
  } else {
    r.error("status", "field required");
  }
  t.artifacts = r.optional_list<Artifact>("artifacts", &Artifact::read);
  t.history = r.optional_list<Message>("history", &Message::read);
  t.metadata = r.optional_object("metadata");
  return t;
}

Task Task::from_json(const host::Json& value) {
  return host::read_record<Task>(host::RecordErrorStyle::counted_lines, "Task", value, &Task::read);
}

host::JsonObject Task::to_json() const {
  host::JsonObject out;
  out["kind"] = "task";
  out["id"] = id;
  out["contextId"] = context_id;
  out["status"] = status.to_json();
  if (artifacts) {
    host::JsonArray a;
    for (const auto& artifact : *artifacts) a.emplace_back(artifact.to_json());
    out["artifacts"] = std::move(a);
  }
  if (history) {
    host::JsonArray h;
    for (const auto& m : *history) h.emplace_back(m.to_json());
    out["history"] = std::move(h);
  }
  host::put_if(out, "metadata", metadata);
  return out;
}

}  // namespace a2a
