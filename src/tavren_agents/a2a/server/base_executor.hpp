// The worker behind an A2A server: turns one agent's stream of A2AEvent records into the task
// status and artifact updates a client receives.
//
// One executor serves every task of its agent. Each incoming message runs the agent's stream as one
// processing task registered under the A2A task id, so that a cancel request can stop it; every
// stream event is stamped with the task's elapsed time, its artifacts are delivered, and it is then
// handled by its type (progress as working statuses, answer text as one growing text artifact, the
// final response as the completed status, the agent's own failure, and a final response that says
// the run found no answer, as the failed status). An error the run may go on from (a failed tool or
// sub-agent) is shown as a working status but is never progress: a stream that ends after it
// without a final status fails with it, unless answer text came after it.
//
// Guarantees callers rely on:
//  - a task ends with exactly one final status, also when the stream ends early, fails or is
//    cancelled; canceled is final too;
//  - two messages for one task id take turns: the second run starts when the first has ended;
//  - request metadata is logged with its values withheld.
//
// Thread-safe: tasks may run on several loops at once (a server's io threads), and a cancel
// request may arrive on any of them. The per-task maps, and the final_sent mark of a processing
// run, are guarded by _task_maps_mutex (held for single look-ups and changes, never across a
// suspension point). Everything else of a processing run belongs to the loop it runs on: a
// cancellation is decided there, whichever loop asked for it.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_executor.hpp"
#include "platform/a2a/event_queue.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/parts.hpp"
#include "platform/a2a/request_context.hpp"
#include "platform/a2a/task.hpp"
#include "platform/a2a/task_state.hpp"
#include "platform/a2a/task_updater.hpp"
#include "tavren_agents/types/a2a_events.hpp"

namespace host {
class AsyncEvent;
class AsyncLock;
class Logger;
}  // namespace host

namespace tavren_agents::a2a::server {

// The optional parts of one status update.
struct StatusUpdateParams {
  std::optional<host::JsonObject> metadata;
  bool final = false;
  std::optional<std::string> task_id;     // default: the status message's task id
  std::optional<std::string> context_id;  // default: the status message's context id
};

// What the first checks of an incoming message give: all three, or none when the checks have
// already failed the task.
struct InitialExecuteChecks {
  std::optional<::a2a::TaskUpdater> updater;
  std::optional<std::string> query;
  std::optional<host::JsonObject> metadata;
};

// A text part or a file part of a delivered artifact.
using ArtifactPart = ::a2a::Part;

class BaseA2AExecutor : public ::a2a::AgentExecutor {
 public:
  BaseA2AExecutor();
  ~BaseA2AExecutor() override;
  BaseA2AExecutor(const BaseA2AExecutor&) = delete;
  BaseA2AExecutor& operator=(const BaseA2AExecutor&) = delete;

  virtual std::string_view class_name() const { return "BaseA2AExecutor"; }

  // One processing run of a task: its task handle and what the base needs to end it exactly once.
  struct ProcessingRun {
    host::Executor loop;            // the loop the run's task runs on; set before it is shared
    host::TaskHandle<void> task;    // used on `loop` only
    bool final_sent = false;        // a final status went out for this run (under _task_maps_mutex)
    bool cancel_requested = false;  // a cancel request stopped it and reports the outcome itself (on `loop`)
    // Set once that cancel request has reported: the run must not end (and its request close the
    // task's queue) before the report is on it. Thread-safe.
    std::shared_ptr<host::AsyncEvent> cancel_reported;
  };

  // Operations whose trailing arguments may be left out have an overload without them, in place
  // of default arguments (g++ 12 mishandles those inside co_await): a left-out argument is absent.
  // A class that overrides such an operation brings the overload back with a using-declaration.

  // ---- the two operations the SDK's request handler calls ----
  // Concrete executors provide it; calling up to the base raises NotImplementedError.
  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override = 0;
  host::Task<void> cancel(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override;

  // ---- task lifecycle ----
  // The ids of the tasks that have a processing run going on (or waiting for its turn), in no
  // order: what a server's stop names when runs hold it up. Any thread may call it.
  std::vector<std::string> running_task_ids() const;
  // Returns once no task has a processing run (running_task_ids() is empty). A run that a cancel
  // request has already answered for, while it still winds down, counts until it ends: a server's
  // stop waits for it as for any other. Any thread may call it.
  host::Task<void> wait_until_no_runs();
  virtual void _remove_active_task(const std::string& task_id);
  virtual void _apply_cumulative_time(const std::string& task_id, host::JsonObject* metadata);
  virtual host::Task<InitialExecuteChecks> _handle_initial_execute_checks(::a2a::RequestContext& context,
                                                                          ::a2a::EventQueue& event_queue);
  virtual host::JsonObject _extract_metadata(const ::a2a::RequestContext& context);
  virtual host::Task<void> _update_status(::a2a::TaskUpdater& updater, ::a2a::TaskState state, ::a2a::Message message,
                                          std::optional<StatusUpdateParams> params);
  host::Task<void> _update_status(::a2a::TaskUpdater& updater, ::a2a::TaskState state, ::a2a::Message message);
  // Starts the prepared processing operation as the task's processing task, waits for it and
  // reports how it ended. Neither a cancellation nor an error of the processing passes on.
  virtual host::Task<void> _execute_agent_processing(host::Task<void> agent_processing_coro,
                                                     ::a2a::TaskUpdater updater, std::string task_id,
                                                     std::optional<std::string> context_id);
  host::Task<void> _execute_agent_processing(host::Task<void> agent_processing_coro, ::a2a::TaskUpdater updater,
                                             std::string task_id);

  // ---- artifacts of stream events ----
  // True only when sending failed.
  virtual host::Task<bool> _handle_artifact_event(const host::Json& payload, ::a2a::TaskUpdater& updater,
                                                  std::optional<std::string> task_id);
  host::Task<bool> _handle_artifact_event(const host::Json& payload, ::a2a::TaskUpdater& updater);
  virtual bool _is_duplicate_artifact(const host::JsonObject& payload, const std::string& task_id);
  virtual std::optional<::a2a::Artifact> _create_a2a_artifact(const host::JsonObject& payload);
  virtual std::optional<ArtifactPart> _create_artifact_part(const host::JsonObject& payload);
  // True when sending failed.
  virtual host::Task<bool> _send_artifact_to_client(::a2a::Artifact artifact, ::a2a::TaskUpdater& updater,
                                                    std::optional<host::JsonObject> metadata);
  host::Task<bool> _send_artifact_to_client(::a2a::Artifact artifact, ::a2a::TaskUpdater& updater);
  virtual host::Task<void> _process_event_artifacts(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                    const std::string& task_id);

  // ---- answer text ----
  virtual host::Task<void> _send_content_as_artifact(std::string content, ::a2a::EventQueue& event_queue,
                                                     std::string task_id, std::string context_id, bool append,
                                                     bool last_chunk, std::string artifact_name,
                                                     std::optional<host::JsonObject> metadata);
  // Left out: appending, not the last chunk, "streaming_response", no metadata.
  host::Task<void> _send_content_as_artifact(std::string content, ::a2a::EventQueue& event_queue,
                                             std::string task_id, std::string context_id);

  // ---- stream-event dispatch; true: the task is finished, read no further ----
  virtual host::Task<bool> _handle_stream_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                const std::string& task_id, const std::string& context_id,
                                                ::a2a::EventQueue& event_queue,
                                                const std::optional<host::JsonObject>& metadata);
  host::Task<bool> _handle_stream_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                        const std::string& task_id, const std::string& context_id,
                                        ::a2a::EventQueue& event_queue);
  virtual host::JsonObject _prepare_event_metadata(const types::A2AEvent& chunk,
                                                   const std::optional<host::JsonObject>& metadata);
  virtual host::Task<bool> _handle_tool_call_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                   const std::string& task_id, const std::string& context_id,
                                                   const std::optional<host::JsonObject>& metadata);
  host::Task<bool> _handle_tool_call_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                           const std::string& task_id, const std::string& context_id);
  virtual host::Task<bool> _handle_tool_result_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                     const std::string& task_id, const std::string& context_id,
                                                     const std::optional<host::JsonObject>& metadata);
  host::Task<bool> _handle_tool_result_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                             const std::string& task_id, const std::string& context_id);
  virtual host::Task<bool> _handle_content_chunk_event(const types::A2AEvent& chunk, ::a2a::EventQueue& event_queue,
                                                       const std::string& task_id, const std::string& context_id,
                                                       host::JsonObject final_metadata);
  virtual host::Task<bool> _handle_final_response_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                        ::a2a::EventQueue& event_queue, const std::string& task_id,
                                                        const std::string& context_id,
                                                        host::JsonObject final_metadata);
  virtual host::Task<bool> _handle_status_update_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                       const std::string& task_id, const std::string& context_id);
  virtual host::Task<bool> _handle_error_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                               const std::string& task_id, const std::string& context_id);
  virtual std::string _extract_tool_result_status_message(const types::A2AEvent& chunk);

  // ---- per-task state, keyed by the A2A task id; read and changed under _task_maps_mutex ----
  mutable std::mutex _task_maps_mutex;
  std::unordered_map<std::string, std::shared_ptr<ProcessingRun>> _active_tasks;
  std::unordered_map<std::string, std::set<std::string>> _processed_artifacts;
  std::unordered_map<std::string, bool> _streaming_artifacts;
  std::unordered_map<std::string, std::string> _streaming_artifact_ids;
  std::unordered_map<std::string, double> _task_start_times;

 protected:
  // Ends a task whose agent stream failed: logs "Error during <agent_kind> agent streaming for
  // task <id>: <error>" with its traceback on `logger`, then sends the final failed status
  // "<reason_prefix><error>". The caller rethrows the failure afterwards.
  host::Task<void> _fail_streaming_task(host::Logger& logger, std::exception_ptr failure, std::string_view agent_kind,
                                        std::string_view reason_prefix, ::a2a::TaskUpdater& updater,
                                        std::string task_id, std::string context_id);

  // How long cancel waits for a cancelled processing task to wind down.
  double cancel_wait_seconds_ = 5.0;

 private:
  // Closes a run that ended without a final status: failed with the latest error its stream
  // reported and no answer text followed, else completed with the streamed answer, or failed
  // when nothing was streamed.
  host::Task<void> finish_unterminated(::a2a::TaskUpdater& updater, const std::string& task_id,
                                       const std::optional<std::string>& context_id);
  // The cancellation of `run` (none when the task id had none), on the run's loop.
  host::Task<void> cancel_run(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue,
                              std::shared_ptr<ProcessingRun> run);
  // Drops the task's per-task state when the run registered under its id is `run` (for none:
  // when no run is). A cancel request reaches a run's loop some time after it found the run, and
  // must not drop the state of the task's next run.
  void remove_state_of_run(const std::string& task_id, const std::shared_ptr<ProcessingRun>& run);
  // What _remove_active_task drops, with _task_maps_mutex held.
  void erase_task_state(const std::string& task_id);
  std::shared_ptr<host::AsyncLock> turn_of(const std::string& task_id);
  void release_turn(const std::string& task_id, std::shared_ptr<host::AsyncLock>& turn);

  // Streamed answer text per task, and the latest error its stream reported without ending the
  // run and with no answer text after it, for closing a stream that ends early.
  std::unordered_map<std::string, std::string> streamed_answers_;
  std::unordered_map<std::string, std::string> reported_errors_;
  // One lock per task id while runs for it exist, so that they take turns.
  std::unordered_map<std::string, std::shared_ptr<host::AsyncLock>> task_turns_;
  // Set exactly while task_turns_ is empty (both changed under _task_maps_mutex).
  std::shared_ptr<host::AsyncEvent> no_runs_;
};

}  // namespace tavren_agents::a2a::server
