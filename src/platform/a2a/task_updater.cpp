#include "platform/a2a/task_updater.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/timefmt.hpp"
#include "platform/a2a/events.hpp"

namespace a2a {

TaskUpdater::TaskUpdater(EventQueue event_queue, std::string task_id, std::string context_id)
    : event_queue_(std::move(event_queue)), task_id_(std::move(task_id)), context_id_(std::move(context_id)) {}

host::Task<void> TaskUpdater::update_status(TaskState state, std::optional<Message> message, bool final,
                                            std::optional<std::string> timestamp,
                                            std::optional<host::JsonObject> metadata) {
  if (terminal_reached_) throw host::RuntimeError("Task " + task_id_ + " is already in a terminal state.");
  if (is_terminal(state)) terminal_reached_ = true;
  TaskStatusUpdateEvent event;
  event.task_id = task_id_;
  event.context_id = context_id_;
  event.status.state = state;
  event.status.message = std::move(message);
  event.status.timestamp = timestamp ? std::move(timestamp) : host::iso8601_utc(host::now_seconds());
  event.final = final;
  event.metadata = std::move(metadata);
  co_await event_queue_.enqueue_event(std::move(event));
}

host::Task<void> TaskUpdater::add_artifact(std::vector<Part> parts, std::optional<std::string> artifact_id,
                                           std::optional<std::string> name, std::optional<host::JsonObject> metadata,
                                           std::optional<bool> append, std::optional<bool> last_chunk) {
  TaskArtifactUpdateEvent event;
  event.task_id = task_id_;
  event.context_id = context_id_;
  event.artifact.artifact_id = artifact_id ? std::move(*artifact_id) : host::uuid4();
  event.artifact.name = std::move(name);
  event.artifact.parts = std::move(parts);
  event.artifact.metadata = std::move(metadata);
  event.append = append;
  event.last_chunk = last_chunk;
  co_await event_queue_.enqueue_event(std::move(event));
}

host::Task<void> TaskUpdater::submit(std::optional<Message> message) {
  return update_status(TaskState::submitted, std::move(message));
}
host::Task<void> TaskUpdater::start_work(std::optional<Message> message) {
  return update_status(TaskState::working, std::move(message));
}
host::Task<void> TaskUpdater::complete(std::optional<Message> message) {
  return update_status(TaskState::completed, std::move(message), true);
}
host::Task<void> TaskUpdater::failed(std::optional<Message> message) {
  return update_status(TaskState::failed, std::move(message), true);
}
host::Task<void> TaskUpdater::reject(std::optional<Message> message) {
  return update_status(TaskState::rejected, std::move(message), true);
}
host::Task<void> TaskUpdater::cancel(std::optional<Message> message) {
  return update_status(TaskState::canceled, std::move(message), true);
}
host::Task<void> TaskUpdater::requires_input(std::optional<Message> message, bool final) {
  return update_status(TaskState::input_required, std::move(message), final);
}
host::Task<void> TaskUpdater::requires_auth(std::optional<Message> message, bool final) {
  return update_status(TaskState::auth_required, std::move(message), final);
}

Message TaskUpdater::new_agent_message(std::vector<Part> parts, std::optional<host::JsonObject> metadata) const {
  Message m;
  m.role = Role::agent;
  m.parts = std::move(parts);
  m.message_id = host::uuid4();
  m.task_id = task_id_;
  m.context_id = context_id_;
  m.metadata = std::move(metadata);
  return m;
}

}  // namespace a2a
