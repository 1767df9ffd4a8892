// What an agent sends while it works on a task: status updates, artifact updates, and, as a
// stream item, a whole Message or Task.
//
// Threads: the records are plain values; to_json() and write_json only read them, so several
// threads may do so at once while none changes the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

struct TaskStatusUpdateEvent {
  std::string task_id;
  std::string context_id;
  TaskStatus status;
  bool final = false;
  std::optional<host::JsonObject> metadata;

  static TaskStatusUpdateEvent read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const TaskStatusUpdateEvent& value);

struct TaskArtifactUpdateEvent {
  std::string task_id;
  std::string context_id;
  Artifact artifact;
  std::optional<bool> append;
  std::optional<bool> last_chunk;
  std::optional<host::JsonObject> metadata;

  static TaskArtifactUpdateEvent read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const TaskArtifactUpdateEvent& value);

// One item of a task's event stream, told apart on the wire by "kind" ("message", "task",
// "status-update", "artifact-update").
using Event = std::variant<Message, Task, TaskStatusUpdateEvent, TaskArtifactUpdateEvent>;

Event event_from_json(const host::Json& value);
Event read_event(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
host::JsonObject event_to_json(const Event& event);
void write_json(host::JsonTextWriter& w, const Event& event);

// A final status update, a Message, or a Task in a terminal state: nothing follows it.
bool is_final_event(const Event& event);
// The task an event belongs to (empty for a Message without a task id), as long as the event lives.
std::string_view event_task_id(const Event& event);

}  // namespace a2a
