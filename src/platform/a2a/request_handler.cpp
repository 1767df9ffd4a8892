#include "platform/a2a/request_handler.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/timefmt.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_manager.hpp"

namespace a2a {

namespace {
host::Logger& request_handler_logger() { return host::get_logger("a2a.server.request_handler"); }

auto not_cancelable(const Task& t) {
  return task_not_cancelable_error(fmt::format("Task cannot be canceled - current state: {}", to_string(t.status.state)));
}

auto already_running(const std::string& task_id) {
  return invalid_params_error(fmt::format("Task {} is already running", task_id));
}

// Nothing when the store has saved `task` (what it saved last, with `event` applied); otherwise
// what the requests waiting on its run are told.
host::Task<std::optional<std::string>> save_failure(TaskStore& store, const Task& task, const Event& event) {
  std::optional<std::string> failure;
  try {
    co_await store.save_event(task, event);
  } catch (...) {
    failure = fmt::format("The task store failed to save task {}: {}", task.id, host::current_error_message());
  }
  co_return failure;
}

}  // namespace

host::Task<void> RequestHandler::on_server_stop() { co_return; }

// The producer and the recorder run on `loop`, and the handles, `failure` and
// `cancel_requested` are touched there only. `lock` guards what other loops read: the watchers,
// the recorded task, `finished`, `watched_by_others` and `lost`. The recorder holds it from
// applying an event to the task until every watcher has the event, so that a watcher joining
// meanwhile cannot find the event both in the task it starts from and among the events it is given.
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
  host::AsyncEvent ended;              // set once the recorder is done; any thread may wait

  host::AsyncLock lock;
  std::vector<EventQueue> watchers;    // recorded events go out to these
  std::optional<Task> task;            // the task as recorded so far; the recorder alone changes it
  bool finished = false;
  // A request other than the one that started the run has watched it, and may read `task`.
  bool watched_by_others = false;
  // Why the store stopped the recording short, if it did: every watcher ends with this error,
  // and `task` is no longer what the store holds.
  std::optional<std::string> lost;

  // What a request that joins the run starts from: a queue of the events recorded from now on,
  // with the task as it stands (if any), taken together so that no event falls between the two.
  struct Watch {
    EventQueue events;
    std::optional<Task> task;
  };
  // Nothing once the run has finished: what it recorded is in the store by then (unless it was
  // lost, which check_recorded raises), and its task may have gone to the reply of the request
  // that started it.
  host::Task<std::optional<Watch>> watch() {
    host::AsyncLock::Guard held = co_await lock.scoped_lock();
    if (finished) co_return std::nullopt;
    Watch w;
    watchers.push_back(w.events);
    watched_by_others = true;
    if (!lost) w.task = task;
    co_return w;
  }
  // For a watcher whose queue has ended: raises what stopped the recording, if anything did.
  host::Task<void> check_recorded() {
    host::AsyncLock::Guard held = co_await lock.scoped_lock();
    throw_if_lost();
  }
  host::Task<std::optional<Task>> recorded() {
    host::AsyncLock::Guard held = co_await lock.scoped_lock();
    throw_if_lost();
    co_return task;
  }
  // recorded(), for the request that started the run. Once the run has finished and no other
  // request has watched it, nobody reads the task any more: it moves into the reply instead of
  // being copied, so that a long answer is not held once more on its way out.
  host::Task<std::optional<Task>> recorded_for_starter() {
    host::AsyncLock::Guard held = co_await lock.scoped_lock();
    throw_if_lost();
    if (!finished || watched_by_others) co_return task;
    co_return std::exchange(task, std::nullopt);
  }
  void throw_if_lost() const {
    if (lost) throw internal_error(*lost);
  }

  // The rest with `lock` held, by the recorder.
  Task& ensure_task() {
    if (!task) {
      Task t;
      t.id = task_id;
      t.context_id = context_id;
      t.status.state = TaskState::submitted;
      t.status.timestamp = host::iso8601_utc(host::now_seconds());
      if (const Message* m = context.message()) t.history = std::vector<Message>{*m};
      task = std::move(t);
    }
    return *task;
  }
  // With `lock` held (in `held`): no watcher joins any more, and those there reach their end.
  void close_watchers(host::AsyncLock::Guard& held) {
    finished = true;
    std::vector<EventQueue> closing;
    closing.swap(watchers);
    held.unlock();
    for (auto& w : closing) w.close();
  }
  // The last watcher takes the event itself; the others get copies.
  void deliver(Event&& event) {
    const std::size_t count = watchers.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count) {
        watchers[i].put(event);
      } else {
        watchers[i].put(std::move(event));
      }
    }
  }
};

// A request deciding what becomes of a task, or reading it: a message being accepted, a
// cancellation of a task without a run, or a resubscription to one.
struct DefaultRequestHandler::Claim {
  bool by_message = false;
  host::AsyncEvent settled;   // set once the claim has been given up or has become a run
};

// Who may change a task, by task id: its run, from the moment its message is accepted until its
// last event is saved, or a request that has claimed the id. What a claimant reads from the
// store therefore stays so until it lets the id go.
struct DefaultRequestHandler::RunTable {
  struct Entry {
    std::shared_ptr<Run> run;       // a started run, or
    std::shared_ptr<Claim> claim;   // the request deciding
  };

  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  // Requests waiting in take() for another request's claim on their task to settle.
  std::unordered_set<std::shared_ptr<Claim>> queued;
  // Stops under way (servers that share the handler may stop at once): while there is one, runs
  // are canceled as they start. The handler serves as before once they have returned.
  std::size_t stops = 0;
  // The handler's streams not ended yet, each by the event it sets when it ends. A stream counts
  // from the moment it is made, not from its first event: the server may start reading it only
  // once a stop is under way, and that stop must wait for it.
  std::unordered_set<std::shared_ptr<host::AsyncEvent>> open_streams;

  // Waits while another request decides about the task, then hands back its run or, when it has
  // none, takes the id for `claim` and hands back null. A message meeting another message being
  // accepted is refused at once: one of several messages for the same task wins.
  //
  // While it waits, the claim is among `queued`, and it leaves them under the same lock hold in
  // which it takes the id: a stop looking for messages that may start a run finds it in one place
  // or the other at every moment. A claim that has waited and then takes no id is settled here.
  host::Task<std::shared_ptr<Run>> take(std::string task_id, std::shared_ptr<Claim> claim) {
    bool waited = false;
    for (;;) {
      std::shared_ptr<Claim> other;
      std::shared_ptr<Run> run;
      bool taken = false;
      bool refused = false;
      {
        const std::lock_guard lock(mutex);
        queued.erase(claim);
        auto [it, fresh] = entries.try_emplace(task_id);
        if (fresh) {
          it->second.claim = claim;
          taken = true;
        } else if (it->second.run) {
          run = it->second.run;
        } else if (claim->by_message && it->second.claim->by_message) {
          refused = true;
        } else {
          other = it->second.claim;
          queued.insert(claim);
        }
      }
      if (other) {
        waited = true;
        std::exception_ptr stopped;
        try {
          co_await other->settled.wait();
        } catch (...) {
          stopped = std::current_exception();
        }
        if (stopped) {
          leave_queue(claim);
          std::rethrow_exception(stopped);
        }
        continue;
      }
      if (taken) co_return nullptr;
      if (waited) claim->settled.set();
      if (refused) throw already_running(task_id);
      co_return run;
    }
  }

  void leave_queue(const std::shared_ptr<Claim>& claim) {
    {
      const std::lock_guard lock(mutex);
      queued.erase(claim);
    }
    claim->settled.set();
  }

  void release(const std::string& task_id, const std::shared_ptr<Claim>& claim) {
    {
      const std::lock_guard lock(mutex);
      auto found = entries.find(task_id);
      if (found != entries.end() && found->second.claim == claim) entries.erase(found);
    }
    claim->settled.set();
  }

  // `run` takes the place of `claim` (if any). False when a stop is under way: the run is to be
  // canceled as soon as it has started.
  bool start(const std::shared_ptr<Run>& run, const std::shared_ptr<Claim>& claim) {
    bool go_on = true;
    {
      const std::lock_guard lock(mutex);
      Entry& entry = entries[run->task_id];
      entry.run = run;
      entry.claim = nullptr;
      go_on = stops == 0;
    }
    if (claim) claim->settled.set();
    return go_on;
  }

  // A stop under way for as long as this lives, however the stop ends (the server cancels one
  // that overruns its time).
  class Stopping {
   public:
    explicit Stopping(std::shared_ptr<RunTable> runs) : runs_(std::move(runs)) {
      const std::lock_guard lock(runs_->mutex);
      ++runs_->stops;
    }
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;
    ~Stopping() {
      const std::lock_guard lock(runs_->mutex);
      --runs_->stops;
    }

   private:
    std::shared_ptr<RunTable> runs_;
  };

  std::vector<std::shared_ptr<Run>> running() {
    std::vector<std::shared_ptr<Run>> runs;
    const std::lock_guard lock(mutex);
    for (auto& [id, entry] : entries)
      if (entry.run) runs.push_back(entry.run);
    return runs;
  }
  // The requests deciding about a task now, and those waiting to: a message among them may be
  // about to start a run.
  std::vector<std::shared_ptr<Claim>> claims_now() {
    const std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Claim>> claims(queued.begin(), queued.end());
    for (auto& [id, entry] : entries)
      if (entry.claim) claims.push_back(entry.claim);
    return claims;
  }
  std::vector<std::shared_ptr<host::AsyncEvent>> streams_open_now() {
    const std::lock_guard lock(mutex);
    return {open_streams.begin(), open_streams.end()};
  }
  void stream_opened(std::shared_ptr<host::AsyncEvent> ended) {
    const std::lock_guard lock(mutex);
    open_streams.insert(std::move(ended));
  }
  void stream_closed(const std::shared_ptr<host::AsyncEvent>& ended) {
    {
      const std::lock_guard lock(mutex);
      open_streams.erase(ended);
    }
    ended->set();
  }

  void finish(const std::shared_ptr<Run>& run) {
    const std::lock_guard lock(mutex);
    auto found = entries.find(run->task_id);
    if (found != entries.end() && found->second.run == run) entries.erase(found);
  }

  // However a run's recorder ends (cancelled with its loop too), the run leaves the table and
  // whoever waits for its end hears of it.
  struct RecorderExit {
    std::shared_ptr<Run> run;
    std::shared_ptr<RunTable> runs;
    ~RecorderExit() {
      runs->finish(run);
      run->ended.set();
    }
  };
};

namespace {

// How long the store is given to keep a run it failed as failed: the requests waiting on the
// run hear of the failure only after that.
constexpr double kFailedSaveSeconds = 5.0;

// The final status of a run its execution did not end: canceled, or failed with `why`.
Event closing_status(const DefaultRequestHandler::Run& run, TaskState state, std::optional<std::string> why) {
  TaskStatusUpdateEvent event;
  event.task_id = run.task_id;
  event.context_id = run.context_id;
  event.final = true;
  event.status.state = state;
  event.status.timestamp = host::iso8601_utc(host::now_seconds());
  if (why) event.status.message = new_agent_text_message(std::move(*why), run.context_id, run.task_id);
  return event;
}

// Ends a run whose event the store failed to save, with the run's lock in `held`. The store is
// asked once more to keep the task, as failed with `failure`: else it would hold the task as
// running, with no run behind it, for ever. The run keeps the task until then, so that no
// message for it reads what that save is about to change.
host::Task<void> abandon(std::shared_ptr<DefaultRequestHandler::Run> run, std::string failure,
                         host::AsyncLock::Guard& held, TaskStore& store, DefaultRequestHandler::RunTable& runs) {
  request_handler_logger().error("{}; stopping its run", failure);
  // However the save below ends (a cancellation too: a stop's grace may end within it), the
  // run is lost and its watchers hear of it; those on other loops would otherwise wait for ever.
  struct MarkLost {
    const std::shared_ptr<DefaultRequestHandler::Run>& run;
    std::string& failure;
    host::AsyncLock::Guard& held;
    DefaultRequestHandler::RunTable& runs;
    ~MarkLost() {
      run->lost = std::move(failure);
      runs.finish(run);
      run->close_watchers(held);
    }
  } mark_lost{run, failure, held, runs};
  // Nothing the execution reports could be kept any more: it is stopped, and what it still
  // queues is dropped.
  run->queue.close();
  run->producer.cancel();
  apply_event(run->ensure_task(), closing_status(*run, TaskState::failed, failure));
  std::optional<std::string> not_saved;
  try {
    co_await host::wait_for(store.save(*run->task), kFailedSaveSeconds);
  } catch (const host::TimeoutError&) {
    not_saved = fmt::format("no answer within {} s", kFailedSaveSeconds);
  } catch (...) {
    not_saved = host::current_error_message();
  }
  if (not_saved)
    request_handler_logger().error("The task store failed to save task {} as failed too: {}", run->task_id, *not_saved);
}

}  // namespace

struct DefaultRequestHandler::Started {
  std::shared_ptr<Run> run;
  EventQueue watcher;
};

namespace {

// Counts a stream of the handler as open from the moment it is made. The stream's generator
// holds it until its body starts, which then moves it in and holds it until it ends; a stream
// dropped unread ends with its generator.
class OpenStream {
 public:
  explicit OpenStream(std::shared_ptr<DefaultRequestHandler::RunTable> runs)
      : runs_(std::move(runs)), ended_(std::make_shared<host::AsyncEvent>()) {
    runs_->stream_opened(ended_);
  }
  OpenStream(OpenStream&& other) noexcept = default;
  OpenStream& operator=(OpenStream&&) = delete;
  ~OpenStream() {
    if (runs_) runs_->stream_closed(ended_);
  }

 private:
  std::shared_ptr<DefaultRequestHandler::RunTable> runs_;
  std::shared_ptr<host::AsyncEvent> ended_;
};

}  // namespace

DefaultRequestHandler::DefaultRequestHandler(std::shared_ptr<AgentExecutor> agent_executor,
                                             std::shared_ptr<TaskStore> task_store)
    : executor_(std::move(agent_executor)), store_(std::move(task_store)), runs_(std::make_shared<RunTable>()) {}

DefaultRequestHandler::~DefaultRequestHandler() {
  const std::lock_guard lock(runs_->mutex);
  for (auto& [id, entry] : runs_->entries) {
    // The handle belongs to the run's loop.
    if (auto run = entry.run) boost::asio::post(run->loop, [run] { run->producer.cancel(); });
  }
}

host::Task<DefaultRequestHandler::Started> DefaultRequestHandler::start_run(MessageSendParams params) {
  auto run = std::make_shared<Run>();
  std::shared_ptr<Claim> claim;
  if (params.message.task_id) {
    // The id is claimed before the task is read, so that the task stays as read until the run
    // has started.
    run->task_id = *params.message.task_id;
    claim = std::make_shared<Claim>();
    claim->by_message = true;
    if (co_await runs_->take(run->task_id, claim)) throw already_running(run->task_id);
  } else {
    run->task_id = host::uuid4();
  }
  std::optional<Task> existing;
  try {
    // A task id the client chose that names no task yet starts a task under that id; only a
    // task that has ended refuses more messages.
    if (claim) existing = co_await store_->get(run->task_id);
    if (existing && is_terminal(existing->status.state))
      throw invalid_params_error(fmt::format("Task {} is in terminal state: {}", existing->id,
                                             to_string(existing->status.state)));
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
  } catch (...) {
    if (claim) runs_->release(run->task_id, claim);
    throw;
  }
  run->context.task_id = run->task_id;
  run->context.context_id = run->context_id;
  run->context.current_task = std::move(existing);
  run->context.params = std::move(params);
  run->loop = host::current_executor();

  EventQueue watcher;
  run->watchers.push_back(watcher);   // no other request can reach the run yet
  const bool go_on = runs_->start(run, claim);
  run->producer = host::create_task(run->loop, produce(run, executor_));
  // Also when the producer is cancelled before it has begun: the recorder must see the end.
  run->producer.state()->on_done([queue = run->queue]() mutable { queue.close(); });
  run->recorder = host::create_task(run->loop, record(run, store_, runs_));
  if (!go_on) {
    run->cancel_requested = true;
    run->producer.cancel();
  }
  co_return Started{run, watcher};
}

host::Task<void> DefaultRequestHandler::produce(std::shared_ptr<Run> run, std::shared_ptr<AgentExecutor> executor) {
  try {
    co_await executor->execute(run->context, run->queue);
  } catch (const host::CancelledError&) {
    run->cancel_requested = true;
  } catch (...) {
    // An executor may throw anything: the run fails with it, and the recorder ends the task.
    run->failure = host::current_error_as_exception();
    request_handler_logger().error("Agent execution failed for task {}: {}", run->task_id,
                                   host::describe(run->failure));
  }
  run->queue.close();
}

host::Task<void> DefaultRequestHandler::record(std::shared_ptr<Run> run, std::shared_ptr<TaskStore> store,
                                               std::shared_ptr<RunTable> runs) {
  const RunTable::RecorderExit on_exit{run, runs};
  bool saw_final = false;
  while (std::optional<Event> next = co_await run->queue.next_event()) {
    Event& event = *next;
    const bool is_message = std::holds_alternative<Message>(event);
    if (!is_message && event_task_id(event) != run->task_id) {
      request_handler_logger().warning("Dropping an event of task {} from the execution of task {}", event_task_id(event),
                       run->task_id);
      continue;
    }
    const bool final = is_final_event(event);
    saw_final = saw_final || final;
    // One hold of the run's lock from applying the event until the watchers have it.
    if (!run->lock.try_lock()) co_await run->lock.lock();
    host::AsyncLock::Guard held(&run->lock);
    if (!is_message) {
      apply_event(run->ensure_task(), event);
      if (std::optional<std::string> failure = co_await save_failure(*store, *run->task, event)) {
        co_await abandon(run, std::move(*failure), held, *store, *runs);
        co_return;
      }
    }
    // The task is free for its next message before anyone hears that this run has ended.
    if (final) runs->finish(run);
    run->deliver(std::move(event));
  }
  // The queue closes on a final event or when execute returns; in the first case the executor
  // may still be finishing, and nothing it adds is recorded any more.
  if (!saw_final && !run->producer.done()) co_await run->producer.state()->wait(false);
  if (!run->lock.try_lock()) co_await run->lock.lock();
  host::AsyncLock::Guard held(&run->lock);
  const bool unfinished = !run->task || !is_terminal(run->task->status.state);
  // (A producer cancelled before it began never saw the cancellation itself.)
  if (run->producer.cancelled()) run->cancel_requested = true;
  std::optional<Event> last;
  if (!saw_final && unfinished && (run->failure || run->cancel_requested)) {
    last = run->cancel_requested
               ? closing_status(*run, TaskState::canceled, std::nullopt)
               : closing_status(*run, TaskState::failed, "Agent execution failed: " + host::describe(run->failure));
    apply_event(run->ensure_task(), *last);
    if (std::optional<std::string> failure = co_await save_failure(*store, *run->task, *last)) {
      co_await abandon(run, std::move(*failure), held, *store, *runs);
      co_return;
    }
  }
  runs->finish(run);
  if (last) run->deliver(std::move(*last));
  run->close_watchers(held);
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
  std::optional<Task> recorded = co_await run->recorded_for_starter();
  if (reply && !recorded) co_return std::move(*reply);
  if (recorded) co_return std::move(*recorded);
  if (run->failure) throw internal_error(host::describe(run->failure));
  throw internal_error("The agent finished without a task or a message");
}

host::AsyncGenerator<Event> DefaultRequestHandler::on_message_send_stream(MessageSendParams params) {
  return host::make_generator<Event>([this, params = std::move(params), open = OpenStream(runs_)](
                                         host::Yield<Event> yield) mutable -> host::Task<> {
    const OpenStream running = std::move(open);
    Started started = co_await start_run(std::move(params));
    while (std::optional<Event> event = co_await started.watcher.next_event()) co_await yield(std::move(*event));
    co_await started.run->check_recorded();
  });
}

host::Task<void> DefaultRequestHandler::on_server_stop() {
  const RunTable::Stopping stopping(runs_);
  // Runs that start meanwhile are canceled as they start, and looked for again. A message whose
  // task is still being read has no run yet: it is waited for, so that its run, canceled as it
  // starts, is seen to its end here rather than left to the server's own cancellation, which
  // would end its recorder too and leave the task working in the store.
  for (;;) {
    const std::vector<std::shared_ptr<Claim>> claims = runs_->claims_now();
    for (const auto& claim : claims) co_await claim->settled.wait();
    const std::vector<std::shared_ptr<Run>> runs = runs_->running();
    if (claims.empty() && runs.empty()) break;
    // A run's handles belong to its loop. The run counts as canceled whatever its execution
    // makes of the cancellation: one that swallows it and returns still ends its task.
    for (const auto& run : runs)
      boost::asio::post(run->loop, [run] {
        run->cancel_requested = true;
        run->producer.cancel();
      });
    for (const auto& run : runs) co_await run->ended.wait();
  }
  // Every stream there is now ends with its run's last event, or at once when it has no run; one
  // whose run starts from here on has it canceled as it starts.
  for (const auto& ended : runs_->streams_open_now()) co_await ended->wait();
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
  for (;;) {
    auto claim = std::make_shared<Claim>();
    std::shared_ptr<Run> run = co_await runs_->take(params.id, claim);
    if (!run) co_return co_await cancel_without_run(params.id, claim);

    auto task = co_await store_->get(params.id);
    if (!task) throw task_not_found_error();
    if (is_terminal(task->status.state)) throw not_cancelable(*task);
    // The run's handles and its executor's state for it belong to the run's loop: cancel there.
    std::optional<Task> outcome;
    std::exception_ptr failure;
    auto cancel_there = [](DefaultRequestHandler* self, std::shared_ptr<Run> run, Task task,
                           std::optional<Task>* outcome, std::exception_ptr* failure) -> host::Task<void> {
      try {
        *outcome = co_await self->cancel_running(std::move(run), std::move(task));
      } catch (...) {
        *failure = host::current_error_as_exception();
      }
    };
    co_await host::run_on(run->loop, cancel_there(this, run, std::move(*task), &outcome, &failure));
    if (failure) std::rethrow_exception(failure);
    if (outcome) co_return std::move(*outcome);
    // The run had ended before the cancellation reached it: look again.
  }
}

host::Task<Task> DefaultRequestHandler::cancel_without_run(std::string task_id, std::shared_ptr<Claim> claim) {
  std::optional<Task> task;
  std::exception_ptr failure;
  try {
    task = co_await store_->get(task_id);
    if (!task) throw task_not_found_error();
    if (is_terminal(task->status.state)) throw not_cancelable(*task);
    RequestContext context;
    context.task_id = task->id;
    context.context_id = task->context_id;
    context.current_task = task;
    // The executor's cancel reports into a queue of our own.
    EventQueue queue;
    co_await executor_->cancel(context, queue);
    queue.close();
    while (auto event = queue.try_dequeue())
      if (!std::holds_alternative<Message>(*event) && event_task_id(*event) == task->id) apply_event(*task, *event);
    co_await store_->save(*task);
  } catch (...) {
    failure = std::current_exception();
  }
  runs_->release(task_id, claim);
  if (failure) std::rethrow_exception(failure);
  if (task->status.state != TaskState::canceled) throw not_cancelable(*task);
  co_return std::move(*task);
}

host::Task<std::optional<Task>> DefaultRequestHandler::cancel_running(std::shared_ptr<Run> run, Task task) {
  std::optional<Run::Watch> watched = co_await run->watch();
  if (!watched) co_return std::nullopt;
  EventQueue watcher = watched->events;

  RequestContext context;
  context.task_id = task.id;
  context.context_id = task.context_id;
  context.current_task = task;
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
    // The executor did not wind its task up: stop it; the recorder then reports it canceled,
    // also when the execution swallows the cancellation and returns as if it had finished.
    run->cancel_requested = true;
    run->producer.cancel();
    co_await host::wait_for(wait_final(watcher), cancel_grace_);
  }
  std::optional<Task> recorded = co_await run->recorded();
  if (!recorded || recorded->status.state != TaskState::canceled) throw not_cancelable(recorded.value_or(task));
  co_return recorded;
}

host::AsyncGenerator<Event> DefaultRequestHandler::on_resubscribe_to_task(TaskIdParams params) {
  return host::make_generator<Event>([this, params = std::move(params), open = OpenStream(runs_)](
                                         host::Yield<Event> yield) mutable -> host::Task<> {
    const OpenStream running = std::move(open);
    for (;;) {
      // The id is claimed while the task is read, as a cancellation does: a message being
      // accepted is waited for (it is about to start a run, whose events are then followed), and
      // none can start a run while the store is read, so that a task read without a run has none.
      auto claim = std::make_shared<Claim>();
      std::shared_ptr<Run> run = co_await runs_->take(params.id, claim);
      if (!run) {
        std::optional<Task> task;
        try {
          task = co_await store_->get(params.id);
        } catch (...) {
          runs_->release(params.id, claim);
          throw;
        }
        runs_->release(params.id, claim);
        if (!task) throw task_not_found_error();
        co_await yield(std::move(*task));
        co_return;
      }
      std::optional<Run::Watch> watched = co_await run->watch();
      if (!watched) {
        // The run finished before it could be watched: what it recorded is in the store.
        co_await run->check_recorded();
        continue;
      }
      if (watched->task) co_await yield(std::move(*watched->task));
      while (std::optional<Event> event = co_await watched->events.next_event()) co_await yield(std::move(*event));
      co_await run->check_recorded();
      co_return;
    }
  });
}

}  // namespace a2a
