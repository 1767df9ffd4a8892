// The in-memory store's saves of a run's events: whether it applies an event to what it holds
// or copies the caller's task, it ends up holding exactly the caller's task.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_manager.hpp"
#include "platform/a2a/task_store.hpp"

namespace a2a {
namespace {

TaskStatusUpdateEvent store_status_event(TaskState state, std::string text, host::JsonObject metadata = {}) {
  TaskStatusUpdateEvent e;
  e.task_id = "t";
  e.context_id = "c";
  e.status.state = state;
  e.status.message = new_agent_text_message(std::move(text), "c", "t");
  e.final = is_terminal(state);
  if (!metadata.empty()) e.metadata = std::move(metadata);
  return e;
}

TaskArtifactUpdateEvent store_artifact_event(std::string text, bool append) {
  TaskArtifactUpdateEvent e;
  e.task_id = "t";
  e.context_id = "c";
  e.artifact.artifact_id = "a";
  e.artifact.parts.push_back(TextPart{std::move(text), std::nullopt});
  if (append) e.append = true;
  return e;
}

Task input_required_task() {
  Task t;
  t.id = "t";
  t.context_id = "c";
  t.status.state = TaskState::input_required;
  return t;
}

host::Json stored_json(InMemoryTaskStore& store) {
  std::optional<Task> t = host::run_blocking(store.get("t"));
  return t ? host::Json(t->to_json()) : host::Json(nullptr);
}

TEST(InMemoryTaskStore, SavedEventsLeaveTheCallersTask) {
  const std::vector<Event> events = {
      store_status_event(TaskState::working, "one", {{"a", 1}}),
      store_artifact_event("x", false),
      store_status_event(TaskState::working, "two", {{"a", 2}, {"b", true}}),
      store_artifact_event("y", true),
      input_required_task(),
      store_status_event(TaskState::completed, "done"),
  };
  struct Case {
    const char* name;
    // What else happens to the stored task after the event numbered `at` is saved.
    int at;
    std::function<void(InMemoryTaskStore&)> meanwhile;
  };
  Task elsewhere = input_required_task();
  elsewhere.metadata = host::JsonObject{{"written", "elsewhere"}};
  const Case cases[] = {
      {"events only", -1, nullptr},
      {"saved from elsewhere", 1, [&](InMemoryTaskStore& s) { host::run_blocking(s.save(elsewhere)); }},
      {"copied from elsewhere", 2, [&](InMemoryTaskStore& s) { host::run_blocking(s.save_copy(elsewhere)); }},
      {"deleted", 3, [](InMemoryTaskStore& s) { host::run_blocking(s.delete_task("t")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryTaskStore store;
    Task task;
    task.id = "t";
    task.context_id = "c";
    task.status.state = TaskState::submitted;
    host::run_blocking(store.save_copy(task));
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
      apply_event(task, events[i]);
      host::run_blocking(store.save_event(task, events[i]));
      EXPECT_EQ(stored_json(store), host::Json(task.to_json())) << "after event " << i;
      if (i == c.at) c.meanwhile(store);
    }
  }
}

// Another task object of the same id, saving its own events, is not taken for the first one.
TEST(InMemoryTaskStore, EventOfAnotherTaskObjectIsNotAppliedToTheStoredOne) {
  InMemoryTaskStore store;
  Task first = input_required_task();
  host::run_blocking(store.save_copy(first));
  Task second = input_required_task();
  second.history = std::vector<Message>{new_agent_text_message("kept", "c", "t")};
  const Event event = store_status_event(TaskState::working, "w");
  apply_event(second, event);
  host::run_blocking(store.save_event(second, event));
  EXPECT_EQ(stored_json(store), host::Json(second.to_json()));
}

}  // namespace
}  // namespace a2a
