// The protocol's operations on the server side, as the JSON-RPC application calls them. Errors
// are raised as JsonRpcError with the protocol's codes.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "host/generator.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_executor.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/json_rpc.hpp"
#include "platform/a2a/task_store.hpp"

namespace a2a {

using SendMessageResult = std::variant<Task, Message>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual host::Task<SendMessageResult> on_message_send(MessageSendParams params) = 0;
  virtual host::AsyncGenerator<Event> on_message_send_stream(MessageSendParams params) = 0;
  virtual host::Task<Task> on_get_task(TaskQueryParams params) = 0;
  virtual host::Task<Task> on_cancel_task(TaskIdParams params) = 0;
  virtual host::AsyncGenerator<Event> on_resubscribe_to_task(TaskIdParams params) = 0;
  // The server is stopping (it accepts nothing more, and its open streams are still open): ends
  // the work the handler's requests started and returns once it has finished. Nothing to end by
  // default.
  virtual host::Task<void> on_server_stop();
};

// Runs the agent executor once per incoming message as a task of its own, records every event
// it enqueues into the task store, and then hands the event to each subscriber of that task (the
// request that started it, resubscriptions, a cancellation waiting for the outcome), so that a
// subscriber never sees an event the store does not have yet, and sees each event once. After a
// final event, or when the executor returns, the subscribers' queues close. An executor that
// fails, or is cancelled, before reporting a terminal state leaves its task failed (or canceled),
// never hanging. A store that fails to save an event ends the run there: its execution is
// stopped, the store is asked once more (for at most 5 s) to keep the task failed with a status
// message that names the failure (a store that fails that too is logged, and keeps the task as it
// last saved it), and then every request still waiting on the run ends with an internal error
// that names the failure (a stream after the events it was given).
//
// Thread-safe: requests may arrive on several loops at once (a server's io threads). A task has
// one run at a time: a message for a task that is running, or that another message is starting,
// is refused. While a message is being accepted or a task without a run is being canceled, other
// requests that would change that task wait for it, so that what each reads from the store stays
// true until it acts. A task's execution and recording run on the loop of the request that
// started it, so its events stay in order; a cancellation from another loop runs there too, and
// resubscribers on other loops read through queues that may be shared between threads.
//
// Stopping, in this order: the server stops accepting; on_server_stop() cancels every run on its
// own loop (a run started while it is under way is canceled as it starts; a message being accepted
// when it begins, its task still being read or another request on that task still waited for, is
// waited for and its run canceled so) and returns once each
// run has recorded its last event (canceled, unless it had ended already) and every stream of the
// handler open by then has ended with it (a stream counts as open from the moment it is made,
// also when the server reads its first event only after the stop has begun); the server ends
// what else is open and its io loops end; then the handler is destroyed, and only then the loops
// its runs ran on: the destructor cancels, on its loop, any run still there.
//
// A handler is stopped as often as it is served: once on_server_stop() has returned it serves as
// before, on a new server or on another that shares it. A stop is the handler's, not one
// server's: while one server stops, the runs of every server that shares the handler are
// canceled, those that start meanwhile too.
class DefaultRequestHandler : public RequestHandler {
 public:
  DefaultRequestHandler(std::shared_ptr<AgentExecutor> agent_executor, std::shared_ptr<TaskStore> task_store);
  ~DefaultRequestHandler() override;

  // Blocking unless the configuration says `blocking: false`, in which case the answer is the
  // task as it stands after the first event.
  host::Task<SendMessageResult> on_message_send(MessageSendParams params) override;
  host::AsyncGenerator<Event> on_message_send_stream(MessageSendParams params) override;
  host::Task<Task> on_get_task(TaskQueryParams params) override;
  host::Task<Task> on_cancel_task(TaskIdParams params) override;
  // The task as it stands, then its further events while it runs. A message that is starting a
  // run for the task is waited for, so that the run's events are followed.
  host::AsyncGenerator<Event> on_resubscribe_to_task(TaskIdParams params) override;
  host::Task<void> on_server_stop() override;

  // Seconds a cancellation waits for the executor to report the task canceled before it stops
  // the execution itself. Set before the handler serves: it is read unguarded.
  void set_cancel_grace(double seconds) { cancel_grace_ = seconds; }

  struct Run;
  struct Claim;
  struct RunTable;

 private:
  struct Started;
  host::Task<Started> start_run(MessageSendParams params);
  static host::Task<void> produce(std::shared_ptr<Run> run, std::shared_ptr<AgentExecutor> executor);
  static host::Task<void> record(std::shared_ptr<Run> run, std::shared_ptr<TaskStore> store,
                                 std::shared_ptr<RunTable> runs);
  host::Task<Task> cancel_without_run(std::string task_id, std::shared_ptr<Claim> claim);
  // Nothing when the run had ended before the cancellation reached it.
  host::Task<std::optional<Task>> cancel_running(std::shared_ptr<Run> run, Task task);

  std::shared_ptr<AgentExecutor> executor_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<RunTable> runs_;
  double cancel_grace_ = 10.0;
};

}  // namespace a2a
