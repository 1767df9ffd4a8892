#include "platform/a2a/task_store.hpp"

#include <exception>
#include <variant>
#include <vector>

#include "host/json_writer.hpp"
#include "platform/a2a/task_manager.hpp"

namespace a2a {

namespace {

std::string task_store_text(const Task& task) {
  std::string text;
  host::JsonTextWriter writer(text);
  write_json(writer, task);
  return text;
}

Task task_store_read(const std::string& text) { return Task::from_json(host::parse_json(text)); }

// A finished task with a longer text stays held whole: what its records cost beyond the text is
// small beside its content, and a get that reads it back would take longer than a copy by far.
constexpr std::size_t kTaskStoreTextLimit = 64 * 1024;

// What the text and file parts of `task` hold: its text is at least that long.
std::size_t task_store_part_bytes(const Task& task) {
  std::size_t bytes = 0;
  const auto add = [&bytes](const std::vector<Part>& parts) {
    for (const Part& part : parts) {
      if (const auto* text = std::get_if<TextPart>(&part)) {
        bytes += text->text.size();
      } else if (const auto* file = std::get_if<FilePart>(&part); file && file->file.bytes) {
        bytes += file->file.bytes->size();
      }
    }
  };
  if (task.status.message) add(task.status.message->parts);
  if (task.artifacts)
    for (const Artifact& artifact : *task.artifacts) add(artifact.parts);
  if (task.history)
    for (const Message& message : *task.history) add(message.parts);
  return bytes;
}

// The text a finished `task` is held as, or nothing when the text would not read back as the
// same task (a record the reader refuses, or a field the text leaves out, such as the uri of a
// file that has bytes): that task stays held whole. A task whose parts alone pass the limit is
// not written out at all.
std::optional<std::string> task_store_finished_text(const Task& task) {
  if (!is_terminal(task.status.state) || task_store_part_bytes(task) > kTaskStoreTextLimit) return std::nullopt;
  std::string text = task_store_text(task);
  if (text.size() > kTaskStoreTextLimit) return std::nullopt;
  try {
    if (!(task_store_read(text) == task)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  text.shrink_to_fit();
  return text;
}

}  // namespace

host::Task<void> TaskStore::save_event(const Task& task, const Event&) { co_await save_copy(task); }

void InMemoryTaskStore::hold_finished(const std::string& id, std::string text) {
  tasks_.erase(id);
  finished_.insert_or_assign(id, std::move(text));
}

host::Task<void> InMemoryTaskStore::save(Task task) {
  // The text is made before the lock is taken: it is the costly part of saving a finished task.
  std::optional<std::string> text = task_store_finished_text(task);
  std::lock_guard lock(mutex_);
  if (text) {
    hold_finished(task.id, std::move(*text));
    co_return;
  }
  finished_.erase(task.id);
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), Stored{std::move(task), nullptr});
}

host::Task<void> InMemoryTaskStore::save_copy(const Task& task) {
  std::optional<std::string> text = task_store_finished_text(task);
  std::lock_guard lock(mutex_);
  if (text) {
    hold_finished(task.id, std::move(*text));
    co_return;
  }
  finished_.erase(task.id);
  auto it = tasks_.find(task.id);
  if (it == tasks_.end()) {
    tasks_.emplace(task.id, Stored{task, &task});
  } else {
    // (Unset while the copy is made: a copy that fails half way is nobody's.)
    it->second.copy_of = nullptr;
    it->second.task = task;   // copy assignment reuses the strings' and vectors' room
    it->second.copy_of = &task;
  }
}

host::Task<void> InMemoryTaskStore::save_event(const Task& task, const Event& event) {
  // An event that ends the task is not applied in place: the task is held as text from now on.
  if (!is_terminal(task.status.state)) {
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
  std::string text;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end()) co_return it->second.task;
    auto finished = finished_.find(task_id);
    if (finished == finished_.end()) co_return std::nullopt;
    text = finished->second;
  }
  // Read outside the lock: the text was checked to read back when it was stored.
  co_return task_store_read(text);
}

host::Task<void> InMemoryTaskStore::delete_task(std::string task_id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task_id);
  finished_.erase(task_id);
  co_return;
}

}  // namespace a2a
