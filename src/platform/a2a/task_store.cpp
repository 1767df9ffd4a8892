#include "platform/a2a/task_store.hpp"

namespace a2a {

host::Task<void> InMemoryTaskStore::save(Task task) {
  std::lock_guard lock(mutex_);
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  co_return;
}

host::Task<void> InMemoryTaskStore::save_copy(const Task& task) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task.id);
  if (it == tasks_.end()) {
    tasks_.emplace(task.id, task);
  } else {
    it->second = task;   // copy assignment reuses the strings' and vectors' room
  }
  co_return;
}

host::Task<std::optional<Task>> InMemoryTaskStore::get(std::string task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) co_return std::nullopt;
  co_return it->second;
}

host::Task<void> InMemoryTaskStore::delete_task(std::string task_id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task_id);
  co_return;
}

}  // namespace a2a
