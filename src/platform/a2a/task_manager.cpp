#include "platform/a2a/task_manager.hpp"

namespace a2a {

namespace {

void apply_status(Task& task, const TaskStatusUpdateEvent& event) {
  if (task.status.message) {
    if (!task.history) task.history.emplace();
    task.history->push_back(std::move(*task.status.message));
  }
  task.status = event.status;
  if (event.metadata) {
    if (!task.metadata) task.metadata.emplace();
    for (const auto& member : *event.metadata) (*task.metadata)[member.key()] = member.value();
  }
}

void apply_artifact(Task& task, const TaskArtifactUpdateEvent& event) {
  if (!task.artifacts) task.artifacts.emplace();
  auto& artifacts = *task.artifacts;
  for (auto& existing : artifacts) {
    if (existing.artifact_id != event.artifact.artifact_id) continue;
    if (event.append.value_or(false)) {
      existing.parts.insert(existing.parts.end(), event.artifact.parts.begin(), event.artifact.parts.end());
    } else {
      existing = event.artifact;
    }
    return;
  }
  artifacts.push_back(event.artifact);
}

}  // namespace

void apply_event(Task& task, const Event& event) {
  if (const auto* t = std::get_if<Task>(&event)) {
    task = *t;
  } else if (const auto* s = std::get_if<TaskStatusUpdateEvent>(&event)) {
    apply_status(task, *s);
  } else if (const auto* a = std::get_if<TaskArtifactUpdateEvent>(&event)) {
    apply_artifact(task, *a);
  }
}

}  // namespace a2a
