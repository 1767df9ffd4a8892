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

// Tasks in a map, for as long as the process lives. Thread-safe: one mutex guards the map (an
// event saved is applied under it), and get() hands out a copy. An event applied here does not
// pass through save_copy: a store derived from this one that watches saves overrides save_event
// too.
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
  std::mutex mutex_;
  std::unordered_map<std::string, Stored> tasks_;
};

}  // namespace a2a
