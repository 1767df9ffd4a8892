#include "platform/a2a/task.hpp"

#include "host/record_reader.hpp"
#include "host/json_writer.hpp"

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

namespace {

constexpr auto map_status = [](const TaskStatus& s, auto& f) {
  f.put("state", to_string(s.state));
  f.put_if("message", s.message);
  f.put_if("timestamp", s.timestamp);
};

constexpr auto map_artifact = [](const Artifact& a, auto& f) {
  f.put("artifactId", a.artifact_id);
  f.put_if("name", a.name);
  f.put_if("description", a.description);
  f.put("parts", a.parts);
  f.put_if("metadata", a.metadata);
  f.put_if("extensions", a.extensions);
};

constexpr auto map_task = [](const Task& t, auto& f) {
  f.put("kind", "task");
  f.put("id", t.id);
  f.put("contextId", t.context_id);
  f.put("status", t.status);
  f.put_if("artifacts", t.artifacts);
  f.put_if("history", t.history);
  f.put_if("metadata", t.metadata);
};

}  // namespace

host::JsonObject TaskStatus::to_json() const {
  return host::mapped_object(*this, map_status);
}

void write_json(host::JsonTextWriter& w, const TaskStatus& status) {
  host::write_mapped_object(w, status, map_status);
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
  return host::mapped_object(*this, map_artifact);
}

void write_json(host::JsonTextWriter& w, const Artifact& artifact) {
  host::write_mapped_object(w, artifact, map_artifact);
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
  return host::mapped_object(*this, map_task);
}

void write_json(host::JsonTextWriter& w, const Task& task) {
  host::write_mapped_object(w, task, map_task);
}

}  // namespace a2a
