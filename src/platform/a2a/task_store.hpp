// Where the server keeps its tasks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/task.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/task.hpp"

namespace a2a {

// One store serves every request of a server, on all its io threads at once: a store must be
// thread-safe.
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  virtual host::Task<void> save(Task task) = 0;
  // Saves a copy of `task`, which the caller keeps and must not change until this returns. A
  // task saved again and again (once per event of a run) then costs a copy into the room of the
  // one stored before instead of a fresh task and the old one's release.
  virtual host::Task<void> save_copy(const Task& task) { co_await save(task); }
  // Saves `task` as save_copy does, where `task` is the task this caller saved last (through
  // save_copy or save_event) with `event` applied to it by apply_event. A store that still holds
  // that task may apply the event to it instead of copying the whole task, which grows with
  // every event of its run.
  virtual host::Task<void> save_event(const Task& task, const Event& event);
  virtual host::Task<std::optional<Task>> get(std::string task_id) = 0;
  virtual host::Task<void> delete_task(std::string task_id) = 0;
};

// Tasks in a map, for as long as the process lives. Thread-safe: one mutex guards the maps (an
// event saved is applied under it), and get() hands out a copy. An event applied here does not
// pass through save_copy: a store derived from this one that watches saves overrides save_event
// too.
//
// A task in a terminal state is held as its compact JSON text (up to 64 KiB of it), read back on
// get(): a finished task is mostly read seldom and kept long, and as records its strings, parts
// and JSON members each cost an allocation of their own, more than twice the bytes of the text.
class InMemoryTaskStore : public TaskStore {
 public:
  host::Task<void> save(Task task) override;
  host::Task<void> save_copy(const Task& task) override;
  host::Task<void> save_event(const Task& task, const Event& event) override;
  host::Task<std::optional<Task>> get(std::string task_id) override;
  host::Task<void> delete_task(std::string task_id) override;

 private:
  struct Stored {
    Task task;
    // The caller's task that `task` is a copy of, as save_copy and save_event left it; null
    // once anything else has written it. Only an event for that same task is applied here.
    const Task* copy_of = nullptr;
  };
  // Holds `text` as the task `id` ended, in place of whatever was stored under it.
  void hold_finished(const std::string& id, std::string text);

  std::mutex mutex_;
  // A task id is in one of the two maps at most.
  std::unordered_map<std::string, Stored> tasks_;
  std::unordered_map<std::string, std::string> finished_;
};

}  // namespace a2a
