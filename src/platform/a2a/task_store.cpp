#include "platform/a2a/task_store.hpp"

#include "platform/a2a/task_manager.hpp"

namespace a2a {

host::Task<void> TaskStore::save_event(const Task& task, const Event&) { co_await save_copy(task); }

host::Task<void> InMemoryTaskStore::save(Task task) {
  std::lock_guard lock(mutex_);
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), Stored{std::move(task), nullptr});
  co_return;
}

host::Task<void> InMemoryTaskStore::save_copy(const Task& task) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task.id);
  if (it == tasks_.end()) {
    tasks_.emplace(task.id, Stored{task, &task});
  } else {
    // (Unset while the copy is made: a copy that fails half way is nobody's.)
    it->second.copy_of = nullptr;
    it->second.task = task;   // copy assignment reuses the strings' and vectors' room
    it->second.copy_of = &task;
  }
  co_return;
}

host::Task<void> InMemoryTaskStore::save_event(const Task& task, const Event& event) {
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task.id);
    if (it != tasks_.end() && it->second.copy_of == &task) {
      it->second.copy_of = nullptr;
      apply_event(it->second.task, event);
      it->second.copy_of = &task;
      co_return;
    }
  }
  co_await save_copy(task);
}

host::Task<std::optional<Task>> InMemoryTaskStore::get(std::string task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) co_return std::nullopt;
  co_return it->second.task;
}

host::Task<void> InMemoryTaskStore::delete_task(std::string task_id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task_id);
  co_return;
}

}  // namespace a2a
