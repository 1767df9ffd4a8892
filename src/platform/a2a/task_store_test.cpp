// The in-memory store's saves of a run's events: whether it applies an event to what it holds
// or copies the caller's task, it ends up holding exactly the caller's task.
#include <gtest/gtest.h>

#include <cstdint>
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

// A finished task is held in another form than a running one: what get returns is still the
// task saved, field by field, whichever way it was saved, and also where that form cannot carry it.
TEST(InMemoryTaskStore, FinishedTaskReadsBackAsSaved) {
  auto finished = [](std::function<void(Task&)> change) {
    Task t;
    t.id = "t";
    t.context_id = "c";
    t.status.state = TaskState::completed;
    t.status.message = new_agent_text_message("done", "c", "t");
    t.status.timestamp = "2026-12-16T03:49:33.204100+00:00";
    t.history = std::vector<Message>{new_agent_text_message("Grüße \"quoted\"\n", "c", "t")};
    Artifact a;
    a.artifact_id = "a";
    a.name = "final";
    a.parts.push_back(TextPart{"32°C", host::JsonObject{{"n", 1}}});
    t.artifacts = std::vector<Artifact>{a};
    t.metadata = host::JsonObject{{"time", 1.0534781000387738E-2}, {"big", std::uint64_t{1} << 63},
                                  {"small", -7}, {"none", nullptr}, {"nested", {{"list", {1, "x", false}}}}};
    if (change) change(t);
    return t;
  };
  auto file_part = [](FileContent file) { return Part{FilePart{std::move(file), std::nullopt}}; };
  struct Case {
    const char* name;
    Task task;
  };
  const Case cases[] = {
      {"plain", finished(nullptr)},
      {"failed, no history", finished([](Task& t) {
         t.status.state = TaskState::failed;
         t.history.reset();
         t.metadata = host::JsonObject{};
       })},
      {"file with a null name", finished([&](Task& t) {
         FileContent f;
         f.uri = "file:///x";
         f.name = std::optional<std::string>{};
         t.artifacts->front().parts.push_back(file_part(f));
       })},
      {"large", finished([](Task& t) {
         t.artifacts->front().parts.push_back(TextPart{std::string(100 * 1024, 'x'), std::nullopt});
       })},
      // Forms the JSON text cannot carry as saved.
      {"file with bytes and uri", finished([&](Task& t) {
         FileContent f;
         f.bytes = "AAAA";
         f.uri = "file:///x";
         t.artifacts->front().parts.push_back(file_part(f));
       })},
      {"file with neither bytes nor uri", finished([&](Task& t) {
         t.artifacts->front().parts.push_back(file_part(FileContent{}));
       })},
      {"not UTF-8", finished([](Task& t) { t.status.message->parts.push_back(TextPart{"\xff\xfe", std::nullopt}); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [](InMemoryTaskStore& store) { return host::run_blocking(store.get("t")); };
    {
      InMemoryTaskStore store;
      host::run_blocking(store.save(c.task));
      EXPECT_EQ(read(store), c.task) << "save";
    }
    {
      InMemoryTaskStore store;
      host::run_blocking(store.save_copy(c.task));
      EXPECT_EQ(read(store), c.task) << "save_copy";
    }
    {
      // Ended by an event applied to the caller's running task.
      InMemoryTaskStore store;
      Task task = c.task;
      task.status.state = TaskState::working;
      host::run_blocking(store.save_copy(task));
      TaskStatusUpdateEvent end;
      end.task_id = "t";
      end.context_id = "c";
      end.status = c.task.status;
      end.final = true;
      apply_event(task, end);
      host::run_blocking(store.save_event(task, end));
      EXPECT_EQ(read(store), task) << "save_event";
    }
  }
}

// A task held finished and then saved running again (or deleted) is held once, as last saved.
TEST(InMemoryTaskStore, FinishedTaskSavedAgainOrDeleted) {
  Task done = input_required_task();
  done.status.state = TaskState::completed;
  const Task running = input_required_task();
  InMemoryTaskStore store;
  host::run_blocking(store.save_copy(done));
  host::run_blocking(store.save_copy(running));
  EXPECT_EQ(host::run_blocking(store.get("t")), running);
  host::run_blocking(store.save(done));
  EXPECT_EQ(host::run_blocking(store.get("t")), done);
  host::run_blocking(store.delete_task("t"));
  EXPECT_EQ(host::run_blocking(store.get("t")), std::nullopt);
}

}  // namespace
}  // namespace a2a
