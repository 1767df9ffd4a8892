#include "platform/a2a/events.hpp"

#include "host/record_reader.hpp"
#include "host/json_writer.hpp"

namespace a2a {

TaskStatusUpdateEvent TaskStatusUpdateEvent::read(const host::Json& value, const std::string& path,
                                                  std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  TaskStatusUpdateEvent e;
  if (!r.is_object()) return e;
  r.expect_kind("status-update");
  e.task_id = r.required_string("taskId");
  e.context_id = r.required_string("contextId");
  if (r.has("status")) {
    e.status = TaskStatus::read(*r.raw("status"), r.child("status"), errors);
  } else {
    r.error("status", "field required");
  }
  e.final = r.optional_bool("final").value_or(false);
  e.metadata = r.optional_object("metadata");
  return e;
}

namespace {

constexpr auto map_status_update = [](const TaskStatusUpdateEvent& e, auto& f) {
  f.put("kind", "status-update");
  f.put("taskId", e.task_id);
  f.put("contextId", e.context_id);
  f.put("status", e.status);
  f.put("final", e.final);
  f.put_if("metadata", e.metadata);
};

constexpr auto map_artifact_update = [](const TaskArtifactUpdateEvent& e, auto& f) {
  f.put("kind", "artifact-update");
  f.put("taskId", e.task_id);
  f.put("contextId", e.context_id);
  f.put("artifact", e.artifact);
  f.put_if("append", e.append);
  f.put_if("lastChunk", e.last_chunk);
  f.put_if("metadata", e.metadata);
};

}  // namespace

host::JsonObject TaskStatusUpdateEvent::to_json() const {
  return host::mapped_object(*this, map_status_update);
}

void write_json(host::JsonTextWriter& w, const TaskStatusUpdateEvent& event) {
  host::write_mapped_object(w, event, map_status_update);
}

TaskArtifactUpdateEvent TaskArtifactUpdateEvent::read(const host::Json& value, const std::string& path,
                                                      std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  TaskArtifactUpdateEvent e;
  if (!r.is_object()) return e;
  r.expect_kind("artifact-update");
  e.task_id = r.required_string("taskId");
  e.context_id = r.required_string("contextId");
  if (r.has("artifact")) {
    e.artifact = Artifact::read(*r.raw("artifact"), r.child("artifact"), errors);
  } else {
    r.error("artifact", "field required");
  }
  e.append = r.optional_bool("append");
  e.last_chunk = r.optional_bool("lastChunk");
  e.metadata = r.optional_object("metadata");
  return e;
}

host::JsonObject TaskArtifactUpdateEvent::to_json() const {
  return host::mapped_object(*this, map_artifact_update);
}

void write_json(host::JsonTextWriter& w, const TaskArtifactUpdateEvent& event) {
  host::write_mapped_object(w, event, map_artifact_update);
}

Event read_event(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  if (!r.is_object()) return Message{};
  auto kind = r.optional_string("kind").value_or("");
  if (kind == "message") return Message::read(value, path, errors);
  if (kind == "task") return Task::read(value, path, errors);
  if (kind == "status-update") return TaskStatusUpdateEvent::read(value, path, errors);
  if (kind == "artifact-update") return TaskArtifactUpdateEvent::read(value, path, errors);
  r.error("kind", "must be 'message', 'task', 'status-update' or 'artifact-update'");
  return Message{};
}

Event event_from_json(const host::Json& value) {
  return host::read_record<Event>(host::RecordErrorStyle::counted_lines, "Event", value,
                                  read_event);
}

host::JsonObject event_to_json(const Event& event) {
  return std::visit([](const auto& e) { return e.to_json(); }, event);
}

void write_json(host::JsonTextWriter& w, const Event& event) {
  std::visit([&w](const auto& e) { write_json(w, e); }, event);
}

bool is_final_event(const Event& event) {
  if (const auto* s = std::get_if<TaskStatusUpdateEvent>(&event)) return s->final;
  if (std::holds_alternative<Message>(event)) return true;
  if (const auto* t = std::get_if<Task>(&event)) return is_terminal(t->status.state);
  return false;
}

std::string_view event_task_id(const Event& event) {
  if (const auto* m = std::get_if<Message>(&event)) return m->task_id ? std::string_view(*m->task_id) : std::string_view();
  if (const auto* t = std::get_if<Task>(&event)) return t->id;
  if (const auto* s = std::get_if<TaskStatusUpdateEvent>(&event)) return s->task_id;
  return std::get<TaskArtifactUpdateEvent>(event).task_id;
}

}  // namespace a2a
