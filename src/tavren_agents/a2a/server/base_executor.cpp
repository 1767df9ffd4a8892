#include "tavren_agents/a2a/server/base_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/timefmt.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/a2a/server/base_executor_internal.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"

namespace tavren_agents::a2a::server {

namespace detail {

host::Logger& base_executor_logger() {
  static host::Logger& logger =
      utils::LoggerManager::instance().get_logger("tavren_agents.a2a.server.base_executor");
  return logger;
}

std::string event_content(const types::A2AEvent& chunk) {
  const host::Json* content = chunk.if_contains(types::A2AEventKeys::CONTENT);
  if (content == nullptr) throw host::KeyError("'content'");
  if (content->is_string()) return std::string(content->as_string());
  if (content->is_null()) return {};
  return host::py_str(*content);
}

}  // namespace detail

namespace {

using ::a2a::EventQueue;
using ::a2a::Message;
using ::a2a::RequestContext;
using ::a2a::TaskState;
using ::a2a::TaskUpdater;
using detail::base_executor_logger;

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return host::describe(error);
  }
}

// The printed form of a metadata map with every value withheld, for logs that must not carry them.
std::string withheld_values(const host::JsonObject& metadata) {
  std::string out = "{";
  for (const auto& entry : metadata) {
    if (out.size() > 1) out += ", ";
    out += host::py_repr_string(std::string_view(entry.key())) + ": '***'";
  }
  return out + "}";
}

}  // namespace

BaseA2AExecutor::BaseA2AExecutor() : no_runs_(std::make_shared<host::AsyncEvent>()) { no_runs_->set(); }

BaseA2AExecutor::~BaseA2AExecutor() {
  // A processing task must not outlive the executor whose maps it writes. Its handle belongs to
  // its loop.
  const std::lock_guard maps_lock(_task_maps_mutex);
  for (auto& [id, run] : _active_tasks)
    if (run) boost::asio::post(run->loop, [task = run->task]() mutable { task.cancel(); });
}

host::Task<void> BaseA2AExecutor::execute(RequestContext&, EventQueue&) {
  throw host::NotImplementedError("Concrete A2A executors must implement the 'execute' method.");
  co_return;
}

std::vector<std::string> BaseA2AExecutor::running_task_ids() const {
  // A task keeps its turn from its run's start to its end, also once a cancel request that timed
  // out has dropped its per-task state while the run still winds down.
  std::vector<std::string> ids;
  const std::lock_guard maps_lock(_task_maps_mutex);
  ids.reserve(task_turns_.size());
  for (const auto& [task_id, turn] : task_turns_) ids.push_back(task_id);
  return ids;
}

host::Task<void> BaseA2AExecutor::wait_until_no_runs() {
  for (;;) {
    {
      const std::lock_guard maps_lock(_task_maps_mutex);
      if (task_turns_.empty()) co_return;
    }
    co_await no_runs_->wait();
  }
}

void BaseA2AExecutor::_remove_active_task(const std::string& task_id) {
  const std::lock_guard maps_lock(_task_maps_mutex);
  erase_task_state(task_id);
}

void BaseA2AExecutor::erase_task_state(const std::string& task_id) {
  _active_tasks.erase(task_id);
  _processed_artifacts.erase(task_id);
  _streaming_artifacts.erase(task_id);
  _streaming_artifact_ids.erase(task_id);
  _task_start_times.erase(task_id);
  streamed_answers_.erase(task_id);
  reported_errors_.erase(task_id);
}

void BaseA2AExecutor::_apply_cumulative_time(const std::string& task_id, host::JsonObject* metadata) {
  if (metadata == nullptr) return;
  const double now = host::monotonic_seconds();
  double elapsed = 0.0;
  const std::lock_guard maps_lock(_task_maps_mutex);
  auto found = _task_start_times.find(task_id);
  if (found == _task_start_times.end()) {
    _task_start_times.emplace(task_id, now);
  } else {
    elapsed = std::max(0.0, now - found->second);
  }
  (*metadata)[utils::MetadataFieldKeys::TIME] = elapsed;
}

host::JsonObject BaseA2AExecutor::_extract_metadata(const RequestContext& context) {
  host::JsonObject metadata;
  if (context.params && context.params->metadata && !context.params->metadata->empty()) {
    for (const auto& entry : *context.params->metadata) metadata[entry.key()] = entry.value();
  }
  // Values may hold user data or secrets (per-request tool settings, keys): only the keys go to
  // the log.
  base_executor_logger().debug("Final extracted metadata: {}", withheld_values(metadata));
  return metadata;
}

host::Task<InitialExecuteChecks> BaseA2AExecutor::_handle_initial_execute_checks(RequestContext& context,
                                                                                 EventQueue& event_queue) {
  const std::string task_id = context.task_id.value_or("");
  const std::string context_id = context.context_id.value_or("");
  const Message* message = context.message();
  if (message == nullptr || message->parts.empty()) {
    TaskUpdater updater(event_queue, task_id, context_id);
    Message reason = ::a2a::new_agent_text_message("No message content provided.");
    co_await updater.failed(std::move(reason));
    co_return InitialExecuteChecks{};
  }
  std::string query;
  bool first = true;
  for (const std::string& text : ::a2a::get_text_parts(message->parts)) {
    if (!first) query += '\n';
    query += text;
    first = false;
  }
  if (query.empty()) {
    TaskUpdater updater(event_queue, task_id, context_id);
    Message reason = ::a2a::new_agent_text_message("Extracted query is empty.");
    co_await updater.failed(std::move(reason));
    co_return InitialExecuteChecks{};
  }
  host::JsonObject metadata = _extract_metadata(context);
  TaskUpdater updater(event_queue, task_id, context_id);
  if (!context.current_task) co_await updater.submit();
  co_await updater.start_work();
  InitialExecuteChecks checks;
  checks.updater.emplace(std::move(updater));
  checks.query = std::move(query);
  checks.metadata = std::move(metadata);
  co_return checks;
}

host::Task<void> BaseA2AExecutor::_fail_streaming_task(host::Logger& logger, std::exception_ptr failure,
                                                      std::string_view agent_kind, std::string_view reason_prefix,
                                                      TaskUpdater& updater, std::string task_id,
                                                      std::string context_id) {
  const std::string text = host::describe(failure);
  host::LogOptions options;
  options.exc_info = failure;
  logger.error(std::move(options), "Error during {} agent streaming for task {}: {}", agent_kind, task_id, text);
  StatusUpdateParams params;
  params.final = true;
  params.task_id = task_id;
  params.context_id = context_id;
  Message reason = ::a2a::new_agent_text_message(std::string(reason_prefix) + text, context_id, task_id);
  co_await _update_status(updater, TaskState::failed, std::move(reason), std::move(params));
}

host::Task<void> BaseA2AExecutor::_update_status(TaskUpdater& updater, TaskState state, Message message,
                                                 std::optional<StatusUpdateParams> params) {
  std::string timestamp = host::iso8601_utc(host::now_seconds());
  StatusUpdateParams p = params ? std::move(*params) : StatusUpdateParams{};
  std::optional<std::string> task_id = p.task_id ? p.task_id : message.task_id;
  std::optional<std::string> context_id = p.context_id ? p.context_id : message.context_id;
  if (!task_id || !context_id)
    throw host::ValueError("task_id and context_id must be provided or available in the message");

  // The parameters come by value: "time" goes into the event's map, not into one the caller keeps.
  host::JsonObject metadata = (p.metadata && !p.metadata->empty()) ? std::move(*p.metadata) : host::JsonObject{};
  try {
    _apply_cumulative_time(*task_id, &metadata);
  } catch (const std::exception& e) {
    base_executor_logger().warning("Failed to apply cumulative time for task {}: {}", *task_id, e.what());
  }

  if (p.final) {
    // A task ends once: a second final status (a failure reported by the stream and again by the
    // processing task, say) would reach a queue that already closed, or contradict the first.
    const std::lock_guard maps_lock(_task_maps_mutex);
    auto found = _active_tasks.find(*task_id);
    if (found != _active_tasks.end() && found->second) {
      if (found->second->final_sent) {
        base_executor_logger().debug("Task {} already has its final status; {} not sent", *task_id,
                                     ::a2a::to_string(state));
        co_return;
      }
      found->second->final_sent = true;
    }
  }

  ::a2a::TaskStatusUpdateEvent event;
  event.task_id = std::move(*task_id);
  event.context_id = std::move(*context_id);
  event.final = p.final;
  event.status.state = state;
  event.status.message = std::move(message);
  event.status.timestamp = std::move(timestamp);
  event.metadata = std::move(metadata);
  // The queue has one way in for every kind of event; there is no status-only one to try first.
  co_await updater.event_queue().enqueue_event(::a2a::Event(std::move(event)));
}

host::Task<void> BaseA2AExecutor::_update_status(TaskUpdater& updater, TaskState state, Message message) {
  std::optional<StatusUpdateParams> no_params;
  co_await _update_status(updater, state, std::move(message), std::move(no_params));
}

std::shared_ptr<host::AsyncLock> BaseA2AExecutor::turn_of(const std::string& task_id) {
  const std::lock_guard maps_lock(_task_maps_mutex);
  auto& slot = task_turns_[task_id];
  if (!slot) {
    slot = std::make_shared<host::AsyncLock>();
    no_runs_->clear();
  }
  return slot;
}

void BaseA2AExecutor::release_turn(const std::string& task_id, std::shared_ptr<host::AsyncLock>& turn) {
  const std::lock_guard maps_lock(_task_maps_mutex);
  auto found = task_turns_.find(task_id);
  std::shared_ptr<host::AsyncLock> held = std::move(turn);
  // The map's reference and ours: nobody else waits, so the lock can go.
  if (found != task_turns_.end() && found->second == held && held.use_count() == 2 && !held->locked()) {
    task_turns_.erase(found);
    if (task_turns_.empty()) no_runs_->set();
  }
}

host::Task<void> BaseA2AExecutor::finish_unterminated(TaskUpdater& updater, const std::string& task_id,
                                                      const std::optional<std::string>& context_id) {
  const std::string context = context_id.value_or(updater.context_id());
  bool streamed = false;
  std::string answer;
  std::optional<std::string> error;
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    streamed = _streaming_artifacts.count(task_id) > 0;
    if (auto found = streamed_answers_.find(task_id); found != streamed_answers_.end()) answer = found->second;
    if (auto found = reported_errors_.find(task_id); found != reported_errors_.end()) error = found->second;
  }
  // The pieces before a remembered error are no answer the run stood by: it never said it had
  // finished, and nothing after the error answered.
  if (streamed && !error) {
    host::JsonObject metadata;
    _apply_cumulative_time(task_id, &metadata);
    std::string name = "streaming_response";
    co_await _send_content_as_artifact(std::move(answer), updater.event_queue(), task_id, context, false, true,
                                       std::move(name), std::move(metadata));
    StatusUpdateParams params;
    params.final = true;
    params.task_id = task_id;
    params.context_id = context;
    Message done = ::a2a::new_agent_text_message("Task completed successfully.", context, task_id);
    co_await _update_status(updater, TaskState::completed, std::move(done), std::move(params));
    co_return;
  }
  StatusUpdateParams params;
  params.final = true;
  params.task_id = task_id;
  params.context_id = context;
  Message reason = ::a2a::new_agent_text_message(error.value_or("The agent's stream ended without an answer."),
                                                 context, task_id);
  co_await _update_status(updater, TaskState::failed, std::move(reason), std::move(params));
}

host::Task<void> BaseA2AExecutor::_execute_agent_processing(host::Task<void> agent_processing_coro,
                                                            TaskUpdater updater, std::string task_id,
                                                            std::optional<std::string> context_id) {
  // Runs for one task id take turns: overlapping runs would interleave the task's events and clear
  // each other's per-task state.
  std::shared_ptr<host::AsyncLock> turn = turn_of(task_id);
  host::AsyncLock::Guard guard;
  try {
    guard = co_await turn->scoped_lock();
  } catch (...) {
    release_turn(task_id, turn);
    throw;
  }

  auto run = std::make_shared<ProcessingRun>();
  run->cancel_reported = std::make_shared<host::AsyncEvent>();
  run->loop = host::current_executor();
  run->task = host::create_task(run->loop, std::move(agent_processing_coro));
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    _active_tasks[task_id] = run;
  }

  bool cancelled = false;
  std::exception_ptr error;
  std::exception_ptr fatal;
  try {
    co_await run->task.result();
  } catch (const host::CancelledError&) {
    cancelled = true;
  } catch (const host::GeneratorExit&) {
    fatal = std::current_exception();
  } catch (...) {
    // An agent's code may throw anything: the task fails with it like with any other error.
    error = host::current_error_as_exception();
  }

  std::exception_ptr reporting_error = fatal;
  if (!fatal) {
    try {
      if (cancelled) {
        _remove_active_task(task_id);
        base_executor_logger().info("Agent processing task {} was cancelled by client request.", task_id);
        // A cancel request that stopped the run reports the outcome itself, once, on this run's queue.
        // Canceled is a terminal state, and the last event of a task's stream is marked final: the
        // request handler ends the run and frees the task for its next message on it.
        if (!run->cancel_requested && !run->final_sent) {
          StatusUpdateParams params;
          params.final = true;
          params.task_id = task_id;
          params.context_id = context_id;
          Message reason = ::a2a::new_agent_text_message("Task was cancelled by client.");
          co_await _update_status(updater, TaskState::canceled, std::move(reason), std::move(params));
        }
      } else if (error) {
        _remove_active_task(task_id);
        const std::string text = error_text(error);
        host::LogOptions options;
        options.exc_info = error;
        base_executor_logger().error(std::move(options), "Error during agent execution for task {}: {}", task_id,
                                     text);
        // The failed status the stream sent, when it sent one, already ended the task.
        if (!run->cancel_requested && !run->final_sent) {
          StatusUpdateParams params;
          params.final = true;
          params.task_id = task_id;
          params.context_id = context_id;
          Message reason = ::a2a::new_agent_text_message("Error during execution: " + text);
          co_await _update_status(updater, TaskState::failed, std::move(reason), std::move(params));
        }
      } else if (!run->final_sent && !run->cancel_requested) {
        // A stream that ended without a final status would leave the task working for ever, its
        // client waiting for an end that never comes.
        co_await finish_unterminated(updater, task_id, context_id);
      }
    } catch (...) {
      reporting_error = std::current_exception();
    }
  }

  // A cancellation of this wait (a server stop, say) is not the cancel request's end: it goes on
  // to the caller, which then reports the run canceled itself; the cancel's own report may no
  // longer reach the run's queue.
  std::exception_ptr stopped;
  if (run->cancel_requested && !fatal) {
    try {
      co_await host::wait_for(run->cancel_reported->wait(), cancel_wait_seconds_ + 5.0);
    } catch (const host::TimeoutError&) {
    } catch (const host::CancelledError&) {
      stopped = std::current_exception();
    }
  }

  bool ours = false;
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    auto still = _active_tasks.find(task_id);
    ours = still == _active_tasks.end() || still->second == run;
  }
  if (ours) _remove_active_task(task_id);
  guard = host::AsyncLock::Guard{};
  release_turn(task_id, turn);
  if (reporting_error) std::rethrow_exception(reporting_error);
  if (stopped) std::rethrow_exception(stopped);
}

host::Task<void> BaseA2AExecutor::_execute_agent_processing(host::Task<void> agent_processing_coro,
                                                            TaskUpdater updater, std::string task_id) {
  std::optional<std::string> no_context_id;
  co_await _execute_agent_processing(std::move(agent_processing_coro), std::move(updater), std::move(task_id),
                                     std::move(no_context_id));
}

namespace {

// Final, as every canceled status: it is the task's terminal state and the last event of its stream.
host::Task<void> send_cancel_status(BaseA2AExecutor& executor, TaskUpdater& updater, std::string text,
                                    std::string task_id, std::string context_id) {
  StatusUpdateParams params;
  params.final = true;
  params.task_id = std::move(task_id);
  params.context_id = std::move(context_id);
  Message message = ::a2a::new_agent_text_message(std::move(text));
  co_await executor._update_status(updater, TaskState::canceled, std::move(message), std::move(params));
}

}  // namespace

host::Task<void> BaseA2AExecutor::cancel(RequestContext& context, EventQueue& event_queue) {
  std::shared_ptr<ProcessingRun> run;
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    if (auto found = _active_tasks.find(context.task_id.value_or("")); found != _active_tasks.end())
      run = found->second;
  }
  if (!run) {
    co_await cancel_run(context, event_queue, nullptr);
    co_return;
  }
  // The request may have come in on another loop than the run's.
  const host::Executor loop = run->loop;
  co_await host::run_on(loop, cancel_run(context, event_queue, std::move(run)));
}

void BaseA2AExecutor::remove_state_of_run(const std::string& task_id, const std::shared_ptr<ProcessingRun>& run) {
  // The check and the removal in one hold of the lock, not through _remove_active_task (which takes
  // the lock itself): a run of the task that another io thread registers meanwhile is not taken for
  // this one.
  const std::lock_guard maps_lock(_task_maps_mutex);
  const auto found = _active_tasks.find(task_id);
  const bool registered = found != _active_tasks.end();
  if (run ? registered && found->second == run : !registered) erase_task_state(task_id);
}

host::Task<void> BaseA2AExecutor::cancel_run(RequestContext& context, EventQueue& event_queue,
                                             std::shared_ptr<ProcessingRun> run) {
  const std::string task_id = context.task_id.value_or("");
  const std::string context_id = context.context_id.value_or("");
  TaskUpdater updater(event_queue, task_id, context_id);
  bool cancelled_by_client = false;
  bool timed_out = false;

  // A run that has already sent its final status is done, whatever its task still winds up.
  // However this call ends, the run it stopped may end after it.
  struct ReportedOnExit {
    std::shared_ptr<ProcessingRun> run;
    ~ReportedOnExit() {
      if (run && run->cancel_requested && run->cancel_reported) run->cancel_reported->set();
    }
  } reported_on_exit{run};
  bool final_sent = false;
  if (run) {
    const std::lock_guard maps_lock(_task_maps_mutex);
    final_sent = run->final_sent;
  }
  if (run && !run->task.done() && !final_sent) {
    base_executor_logger().info("Attempting to cancel task {} due to client request.", task_id);
    run->cancel_requested = true;
    run->task.cancel();
    cancelled_by_client = true;
    std::exception_ptr failure;
    try {
      co_await host::wait_for(host::shield(run->task.result()), cancel_wait_seconds_);
      base_executor_logger().info("Task {} completed its execution or cleanup after cancellation request.", task_id);
    } catch (const host::CancelledError&) {
      base_executor_logger().info(
          "Task {} was externally cancelled and finished its cancellation logic or timed out.", task_id);
    } catch (const host::TimeoutError&) {
      // Either the wait ran out, the task still running, or the task itself ended with a
      // time-out of its own (a call it made as it wound down): an error of its cleanup.
      if (!run->task.done()) {
        timed_out = true;
      } else if (std::exception_ptr own = run->task.exception(); own && !run->task.cancelled()) {
        failure = own;
      }
    } catch (...) {
      // The run is an agent's code, which may throw anything as it winds down.
      failure = host::current_error_as_exception();
    }
    if (timed_out) {
      base_executor_logger().warning(
          "Timeout waiting for task {} to complete after cancellation request. It might still be running cleanup "
          "in the background or may not have handled cancellation properly.",
          task_id);
    }
    if (failure) {
      const std::string text = error_text(failure);
      host::LogOptions options;
      options.exc_info = failure;
      base_executor_logger().error(std::move(options), "Error encountered while waiting for cancelled task {} to finish: {}",
                                   task_id, text);
      std::string reply = "Task cancelled, but an error occurred during its cleanup: " + text;
      co_await send_cancel_status(*this, updater, std::move(reply), task_id, context_id);
      remove_state_of_run(task_id, run);
      co_return;
    }
  }

  // The run may have ended while this request came over to its loop, and the task's next message
  // started another run meanwhile: what is registered now is that run's, and stays.
  remove_state_of_run(task_id, run);

  std::optional<std::string> reply;
  if (cancelled_by_client) {
    // A task still running after the wait has not been cancelled yet: the reply says so rather
    // than report success.
    reply = timed_out ? fmt::format("Task cancellation requested; the task was still running after {} seconds and "
                                    "stops in the background.",
                                    host::py_float_repr(cancel_wait_seconds_))
                      : std::string("Task cancelled successfully by client request.");
  } else if (run && run->task.cancelled()) {
    reply = "Task was found to be already cancelled.";
  } else if (run) {
    base_executor_logger().info("Task {} was already done (completed/failed) when cancel was processed.", task_id);
    if (context.current_task) {
      const TaskState state = context.current_task->status.state;
      if (state != TaskState::completed && state != TaskState::failed && state != TaskState::canceled)
        reply = "Task was already done but marked as cancelled per request.";
    }
  } else {
    reply = "Task cancellation processed; task was not actively running or already handled.";
  }
  if (reply) {
    co_await send_cancel_status(*this, updater, std::move(*reply), task_id, context_id);
    // The status stamped a start instant; no run of this id is left to clear it.
    const std::lock_guard maps_lock(_task_maps_mutex);
    if (!_active_tasks.count(task_id)) _task_start_times.erase(task_id);
  }
}

}  // namespace tavren_agents::a2a::server
