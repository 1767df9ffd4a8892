// Folds a task's events into the task record the server stores. Changes only the task it is
// given; the caller guards that task.
#pragma once

#include "platform/a2a/events.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

// A Task event replaces the task. A status update becomes the task's status; the message of the
// status it replaces moves into the history; its metadata is laid over the task's. An artifact
// update replaces the artifact of the same id, or, with `append`, adds its parts to it; an
// artifact not seen before is added. A Message changes nothing.
void apply_event(Task& task, const Event& event);

}  // namespace a2a
