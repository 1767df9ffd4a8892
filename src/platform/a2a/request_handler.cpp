#include "platform/a2a/request_handler.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <vector>

#include "host/codec.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/timefmt.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_manager.hpp"

namespace a2a {

namespace {
host::Logger& logger() { return host::get_logger("a2a.server.request_handler"); }

auto not_cancelable(const Task& t) {
  return task_not_cancelable_error(fmt::format("Task cannot be canceled - current state: {}", to_string(t.status.state)));
}

}  // namespace

struct DefaultRequestHandler::RunTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Run>> runs;
};

// The producer and the recorder run on `loop`, and the handles, `failure` and
// `cancel_requested` are touched there only. `mutex` guards what other loops read: the watchers,
// the recorded task and `finished`.
struct DefaultRequestHandler::Run {
  std::string task_id;
  std::string context_id;
  RequestContext context;
  host::Executor loop;
  EventQueue queue;                    // the executor writes here
  host::TaskHandle<void> producer;
  host::TaskHandle<void> recorder;
  std::exception_ptr failure;          // what execute ended with, if it failed
  bool cancel_requested = false;

  std::mutex mutex;
  std::vector<EventQueue> watchers;    // recorded events go out to these
  std::optional<Task> task;            // the task as recorded so far; the recorder alone changes it
  bool finished = false;

  // A queue of the events recorded from now on, with the task as it stands (if any): taken
  // together, so that no event falls between the two.
  std::pair<EventQueue, std::optional<Task>> watch() {
    EventQueue w;
    const std::lock_guard lock(mutex);
    if (finished) {
      w.close();
    } else {
      watchers.push_back(w);
    }
    return {w, task};
  }
  std::optional<Task> recorded() {
    const std::lock_guard lock(mutex);
    return task;
  }
};

struct DefaultRequestHandler::Started {
  std::shared_ptr<Run> run;
  EventQueue watcher;
};

DefaultRequestHandler::DefaultRequestHandler(std::shared_ptr<AgentExecutor> agent_executor,
                                             std::shared_ptr<TaskStore> task_store)
    : executor_(std::move(agent_executor)), store_(std::move(task_store)), runs_(std::make_shared<RunTable>()) {}

DefaultRequestHandler::~DefaultRequestHandler() {
  const std::lock_guard lock(runs_->mutex);
  for (auto& [id, run] : runs_->runs) {
    // The handle belongs to the run's loop.
    boost::asio::post(run->loop, [run] { run->producer.cancel(); });
  }
}

std::shared_ptr<DefaultRequestHandler::Run> DefaultRequestHandler::find_run(const std::string& task_id) const {
  const std::lock_guard lock(runs_->mutex);
  auto found = runs_->runs.find(task_id);
  return found == runs_->runs.end() ? nullptr : found->second;
}

host::Task<DefaultRequestHandler::Started> DefaultRequestHandler::start_run(MessageSendParams params) {
  std::optional<Task> existing;
  if (params.message.task_id) {
    // A task id the client chose that names no task yet starts a task under that id; only a
    // task that has ended refuses more messages.
    existing = co_await store_->get(*params.message.task_id);
    if (existing && is_terminal(existing->status.state))
      throw invalid_params_error(fmt::format("Task {} is in terminal state: {}", existing->id,
                                             to_string(existing->status.state)));
    if (find_run(*params.message.task_id))
      throw invalid_params_error(fmt::format("Task {} is already running", *params.message.task_id));
  }
  auto run = std::make_shared<Run>();
  run->task_id = existing ? existing->id : params.message.task_id ? *params.message.task_id : host::uuid4();
  run->context_id = params.message.context_id ? *params.message.context_id
                    : existing                 ? existing->context_id
                                               : host::uuid4();
  params.message.task_id = run->task_id;
  params.message.context_id = run->context_id;
  if (existing) {
    if (!existing->history) existing->history.emplace();
    existing->history->push_back(params.message);
    co_await store_->save(*existing);
    run->task = existing;
  }
  run->context.task_id = run->task_id;
  run->context.context_id = run->context_id;
  run->context.current_task = existing;
  run->context.params = std::move(params);
  run->loop = host::current_executor();

  EventQueue watcher = run->watch().first;
  {
    // Checked again where it counts: a request for the same task on another loop may have
    // started a run since.
    const std::lock_guard lock(runs_->mutex);
    if (existing && runs_->runs.count(existing->id))
      throw invalid_params_error(fmt::format("Task {} is already running", existing->id));
    runs_->runs[run->task_id] = run;
  }
  run->producer = host::create_task(run->loop, produce(run, executor_));
  run->recorder = host::create_task(run->loop, record(run, store_, runs_));
  co_return Started{run, watcher};
}

host::Task<void> DefaultRequestHandler::produce(std::shared_ptr<Run> run, std::shared_ptr<AgentExecutor> executor) {
  try {
    co_await executor->execute(run->context, run->queue);
  } catch (const host::CancelledError&) {
    run->cancel_requested = true;
  } catch (const std::exception& e) {
    logger().error("Agent execution failed for task {}: {}", run->task_id, e.what());
    run->failure = std::current_exception();
  }
  run->queue.close();
}

host::Task<void> DefaultRequestHandler::record(std::shared_ptr<Run> run, std::shared_ptr<TaskStore> store,
                                               std::shared_ptr<RunTable> runs) {
  // The last watcher takes the event itself; the others get copies.
  auto deliver = [&run](Event&& event) {
    const std::lock_guard lock(run->mutex);
    const std::size_t count = run->watchers.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count) {
        run->watchers[i].put(event);
      } else {
        run->watchers[i].put(std::move(event));
      }
    }
  };
  // With run->mutex held.
  auto ensure_task = [&run]() -> Task& {
    if (!run->task) {
      Task t;
      t.id = run->task_id;
      t.context_id = run->context_id;
      t.status.state = TaskState::submitted;
      t.status.timestamp = host::iso8601_utc(host::now_seconds());
      if (const Message* m = run->context.message()) t.history = std::vector<Message>{*m};
      run->task = std::move(t);
    }
    return *run->task;
  };
  bool saw_final = false;
  while (std::optional<Event> next = co_await run->queue.next_event()) {
    Event& event = *next;
    std::string id = event_task_id(event);
    if (!std::holds_alternative<Message>(event) && id != run->task_id) {
      logger().warning("Dropping an event of task {} from the execution of task {}", id, run->task_id);
      continue;
    }
    if (!std::holds_alternative<Message>(event)) {
      {
        const std::lock_guard lock(run->mutex);
        apply_event(ensure_task(), event);
      }
      // Only this recorder changes run->task, so it can be read without the lock while saved.
      co_await store->save_copy(*run->task);
    }
    saw_final = saw_final || is_final_event(event);
    deliver(std::move(event));
  }
  // The queue closes on a final event or when execute returns; in the first case the executor
  // may still be finishing, and nothing it adds is recorded any more.
  if (!saw_final && !run->producer.done()) co_await run->producer.state()->wait(false);
  std::optional<Task> recorded = run->recorded();
  bool unfinished = !recorded || !is_terminal(recorded->status.state);
  if (!saw_final && unfinished && (run->failure || run->cancel_requested)) {
    TaskStatusUpdateEvent event;
    event.task_id = run->task_id;
    event.context_id = run->context_id;
    event.final = true;
    event.status.timestamp = host::iso8601_utc(host::now_seconds());
    if (run->cancel_requested) {
      event.status.state = TaskState::canceled;
    } else {
      event.status.state = TaskState::failed;
      event.status.message = new_agent_text_message("Agent execution failed: " + host::describe(run->failure),
                                                    run->context_id, run->task_id);
    }
    {
      const std::lock_guard lock(run->mutex);
      apply_event(ensure_task(), event);
    }
    co_await store->save_copy(*run->task);
    deliver(Event(std::move(event)));
  }
  std::vector<EventQueue> watchers;
  {
    const std::lock_guard lock(run->mutex);
    run->finished = true;
    watchers.swap(run->watchers);
  }
  for (auto& w : watchers) w.close();
  const std::lock_guard lock(runs->mutex);
  auto it = runs->runs.find(run->task_id);
  if (it != runs->runs.end() && it->second == run) runs->runs.erase(it);
}

host::Task<SendMessageResult> DefaultRequestHandler::on_message_send(MessageSendParams params) {
  bool blocking = !(params.configuration && params.configuration->blocking == false);
  Started started = co_await start_run(std::move(params));
  auto& run = started.run;
  std::optional<Message> reply;
  while (std::optional<Event> event = co_await started.watcher.next_event()) {
    if (auto* m = std::get_if<Message>(&*event)) {
      reply = std::move(*m);
      break;
    }
    if (!blocking || is_final_event(*event)) break;
  }
  // The run lives on this loop, so its failure may be read here.
  std::optional<Task> recorded = run->recorded();
  if (reply && !recorded) co_return *reply;
  if (recorded) co_return std::move(*recorded);
  if (run->failure) throw internal_error(host::describe(run->failure));
  throw internal_error("The agent finished without a task or a message");
}

host::AsyncGenerator<Event> DefaultRequestHandler::on_message_send_stream(MessageSendParams params) {
  return host::make_generator<Event>([this, params = std::move(params)](host::Yield<Event> yield) mutable -> host::Task<> {
    Started started = co_await start_run(std::move(params));
    while (std::optional<Event> event = co_await started.watcher.next_event()) co_await yield(std::move(*event));
  });
}

host::Task<Task> DefaultRequestHandler::on_get_task(TaskQueryParams params) {
  auto task = co_await store_->get(params.id);
  if (!task) throw task_not_found_error();
  if (params.history_length && task->history) {
    auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, *params.history_length));
    auto& h = *task->history;
    if (h.size() > keep) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(keep));
  }
  co_return std::move(*task);
}

host::Task<Task> DefaultRequestHandler::on_cancel_task(TaskIdParams params) {
  auto task = co_await store_->get(params.id);
  if (!task) throw task_not_found_error();
  if (is_terminal(task->status.state)) throw not_cancelable(*task);

  RequestContext context;
  context.task_id = task->id;
  context.context_id = task->context_id;
  context.current_task = task;

  std::shared_ptr<Run> run = find_run(task->id);
  if (!run) {
    // Nothing runs for it: the executor's cancel reports into a queue of our own.
    EventQueue queue;
    co_await executor_->cancel(context, queue);
    queue.close();
    while (auto event = queue.try_dequeue())
      if (!std::holds_alternative<Message>(*event) && event_task_id(*event) == task->id) apply_event(*task, *event);
    co_await store_->save(*task);
    if (task->status.state != TaskState::canceled) throw not_cancelable(*task);
    co_return std::move(*task);
  }
  // The run's handles and its executor's state for it belong to the run's loop: cancel there.
  std::optional<Task> outcome;
  std::exception_ptr failure;
  auto cancel_there = [](DefaultRequestHandler* self, std::shared_ptr<Run> run, Task task, std::optional<Task>* outcome,
                         std::exception_ptr* failure) -> host::Task<void> {
    try {
      *outcome = co_await self->cancel_running(std::move(run), std::move(task));
    } catch (const std::exception&) {
      *failure = std::current_exception();
    }
  };
  co_await host::run_on(run->loop, cancel_there(this, run, std::move(*task), &outcome, &failure));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

host::Task<Task> DefaultRequestHandler::cancel_running(std::shared_ptr<Run> run, Task task) {
  RequestContext context;
  context.task_id = task.id;
  context.context_id = task.context_id;
  context.current_task = task;

  EventQueue watcher = run->watch().first;
  co_await executor_->cancel(context, run->queue);
  auto wait_final = [](EventQueue w) -> host::Task<void> {
    while (std::optional<Event> event = co_await w.next_event()) {
      if (is_final_event(*event)) break;
    }
  };
  bool timed_out = false;
  try {
    co_await host::wait_for(wait_final(watcher), cancel_grace_);
  } catch (const host::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    // The executor did not wind its task up: stop it; the recorder then reports it canceled.
    run->producer.cancel();
    co_await host::wait_for(wait_final(watcher), cancel_grace_);
  }
  std::optional<Task> recorded = run->recorded();
  if (!recorded || recorded->status.state != TaskState::canceled) throw not_cancelable(recorded.value_or(task));
  co_return std::move(*recorded);
}

host::AsyncGenerator<Event> DefaultRequestHandler::on_resubscribe_to_task(TaskIdParams params) {
  return host::make_generator<Event>([this, params = std::move(params)](host::Yield<Event> yield) -> host::Task<> {
    std::shared_ptr<Run> run = find_run(params.id);
    if (!run) {
      auto task = co_await store_->get(params.id);
      if (!task) throw task_not_found_error();
      co_await yield(std::move(*task));
      co_return;
    }
    std::pair<EventQueue, std::optional<Task>> watched = run->watch();
    EventQueue watcher = watched.first;
    if (watched.second) co_await yield(std::move(*watched.second));
    while (std::optional<Event> event = co_await watcher.next_event()) co_await yield(std::move(*event));
  });
}

}  // namespace a2a
