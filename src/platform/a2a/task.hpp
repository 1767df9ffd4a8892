// A task, its status and its artifacts ("kind": "task").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/parts.hpp"
#include "platform/a2a/task_state.hpp"

namespace a2a {

struct TaskStatus {
  TaskState state = TaskState::unknown;
  std::optional<Message> message;
  std::optional<std::string> timestamp;   // ISO 8601
  bool operator==(const TaskStatus&) const = default;

  static TaskStatus read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const TaskStatus& value);

struct Artifact {
  std::string artifact_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<Part> parts;
  std::optional<host::JsonObject> metadata;
  std::optional<std::vector<std::string>> extensions;
  bool operator==(const Artifact&) const = default;

  static Artifact from_json(const host::Json& value);
  static Artifact read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const Artifact& value);

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::optional<std::vector<Artifact>> artifacts;
  std::optional<std::vector<Message>> history;
  std::optional<host::JsonObject> metadata;
  // Field by field; JSON members compare by value (1 and 1u are equal).
  bool operator==(const Task&) const = default;

  static Task from_json(const host::Json& value);
  static Task read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const Task& value);

}  // namespace a2a
