// Reports a task's progress through its event queue: status changes and artifacts. Once a
// terminal state has been reported, further status updates raise host::RuntimeError. An updater
// belongs to the execution that made it: not for use from several threads at once (its queue is).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/event_queue.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/parts.hpp"
#include "platform/a2a/task_state.hpp"

namespace a2a {

class TaskUpdater {
 public:
  TaskUpdater(EventQueue event_queue, std::string task_id, std::string context_id);

  // A status-update event; the timestamp defaults to now (UTC, ISO 8601).
  host::Task<void> update_status(TaskState state, std::optional<Message> message = std::nullopt, bool final = false,
                                 std::optional<std::string> timestamp = std::nullopt,
                                 std::optional<host::JsonObject> metadata = std::nullopt);
  // An artifact-update event; the artifact id defaults to a fresh UUID.
  host::Task<void> add_artifact(std::vector<Part> parts, std::optional<std::string> artifact_id = std::nullopt,
                                std::optional<std::string> name = std::nullopt,
                                std::optional<host::JsonObject> metadata = std::nullopt,
                                std::optional<bool> append = std::nullopt,
                                std::optional<bool> last_chunk = std::nullopt);

  host::Task<void> submit(std::optional<Message> message = std::nullopt);
  host::Task<void> start_work(std::optional<Message> message = std::nullopt);
  host::Task<void> complete(std::optional<Message> message = std::nullopt);
  host::Task<void> failed(std::optional<Message> message = std::nullopt);
  host::Task<void> reject(std::optional<Message> message = std::nullopt);
  host::Task<void> cancel(std::optional<Message> message = std::nullopt);
  host::Task<void> requires_input(std::optional<Message> message = std::nullopt, bool final = false);
  host::Task<void> requires_auth(std::optional<Message> message = std::nullopt, bool final = false);

  // An agent message for this task and context.
  Message new_agent_message(std::vector<Part> parts, std::optional<host::JsonObject> metadata = std::nullopt) const;

  EventQueue& event_queue() { return event_queue_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& context_id() const { return context_id_; }

 private:
  EventQueue event_queue_;
  std::string task_id_;
  std::string context_id_;
  bool terminal_reached_ = false;
};

}  // namespace a2a
