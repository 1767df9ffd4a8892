// The agent header names the SDK as ::a2a inside tavren_agents; it comes first, as in the other
// executors.
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/a2a/server/google_adk_executor.hpp"

#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/pyformat.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/a2a/server/base_executor_internal.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::a2a::server {

namespace {

// Runs an ADK agent's record stream as the work of one A2A task and deletes the task's agent
// session once nothing holds it. execute counts the message in _session_holds, lets the base check
// the request, and hands a _process_stream coroutine to the base's _execute_agent_processing. That
// coroutine reads records one at a time, translates them with _to_stream_event and gives them to
// the base's _handle_stream_event until it reports the task finished. execute, cancel and the
// stream loop share the hold entry, which they touch only under _task_maps_mutex.
host::Logger& google_adk_executor_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.a2a.server.google_adk_executor");
  return instance;
}

std::shared_ptr<agent::GoogleADKAgent> checked_adk_agent(const std::shared_ptr<agent::BaseAgent>& candidate) {
  return detail::agent_of_kind<agent::GoogleADKAgent>(candidate, "Expected agent to be GoogleADKAgent, got ");
}

// A string is taken as it is; other JSON values go through py_str, so event content is text
// whatever the agent sent.
std::string printed(const host::Json& value) { return value.is_string() ? std::string(value.as_string()) : host::py_str(value); }

types::A2AEvent stream_event(types::A2AStreamEventType type, const host::Json& content, bool is_final) {
  types::A2AEvent event;
  event[types::A2AEventKeys::EVENT_TYPE] = types::to_string(type);
  event[types::A2AEventKeys::CONTENT] = printed(content);
  event[types::A2AEventKeys::METADATA] = host::JsonObject{};
  event[types::A2AEventKeys::IS_FINAL] = is_final;
  return event;
}

}  // namespace

// The check runs in the initializer, so a wrong kind of agent throws before an executor exists.
GoogleADKExecutor::GoogleADKExecutor(std::shared_ptr<agent::BaseAgent> agent_) : agent(checked_adk_agent(agent_)) {}

void GoogleADKExecutor::release_unheld_session(std::unordered_map<std::string, SessionHold>::iterator hold) {
  // Either hold is enough to keep the session. With two messages in progress for one task, the
  // first to end lowers the count from 2 to 1 and stops here.
  if (hold->second.messages > 0 || hold->second.awaiting_caller) return;
  // Under the lock, so that a message arriving for the task meanwhile finds its session either
  // kept or already gone, never deleted under its run.
  agent->release_session(hold->first);
  // Erased last, because release_session reads the task id out of this entry; the iterator is dead
  // afterwards.
  _session_holds.erase(hold);
}

// Looks up without inserting: a task that has no entry gets none here, since no execute would be
// there to erase it.
void GoogleADKExecutor::set_awaiting_caller(const std::string& task_id, bool awaiting) {
  const std::lock_guard maps_lock(_task_maps_mutex);
  if (auto hold = _session_holds.find(task_id); hold != _session_holds.end()) hold->second.awaiting_caller = awaiting;
}

host::Task<void> GoogleADKExecutor::execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) {
  const std::string task_id = context.task_id.value_or("");
  {
    // This message answers whatever the task waited for; its run decides anew whether it waits.
    const std::lock_guard maps_lock(_task_maps_mutex);
    // Creates the entry on the task's first message; a waiting task's entry is still here and is
    // reused.
    SessionHold& hold = _session_holds[task_id];
    // Counted before the first co_await, so an earlier message ending meanwhile sees the hold and
    // leaves the session alone.
    ++hold.messages;
    hold.awaiting_caller = false;
  }
  // The session is named after the task: once the task is over no message names it again.
  struct LetGo {
    GoogleADKExecutor& self;
    const std::string& task_id;
    // Runs on each way out of execute: failed checks, an exception or a normal end. A completed
    // run goes from 1 to 0 messages and loses its session; one that ended in auth_required also
    // reaches 0 but is kept by awaiting_caller.
    ~LetGo() {
      const std::lock_guard maps_lock(self._task_maps_mutex);
      auto hold = self._session_holds.find(task_id);
      if (hold == self._session_holds.end()) return;
      --hold->second.messages;
      self.release_unheld_session(hold);
    }
  } let_go{*this, task_id};
  InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
  if (!checks.updater || !checks.query) co_return;
  const std::string context_id = context.context_id.value_or("");
  // The coroutine takes its arguments by value, so it owns its query, updater and queue handle.
  host::Task<void> run =
      _process_stream(*checks.query, *checks.updater, task_id, context_id, event_queue, checks.metadata);
  // Passed on as an optional, so that the base can tell a missing context id from a given one.
  std::optional<std::string> context_arg = context.context_id;
  co_await _execute_agent_processing(std::move(run), *checks.updater, task_id, std::move(context_arg));
}

host::Task<void> GoogleADKExecutor::cancel(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) {
  // Awaited before the lock is taken: no co_await may stand under the mutex, as the coroutine
  // could resume on another thread.
  co_await BaseA2AExecutor::cancel(context, event_queue);
  const std::string task_id = context.task_id.value_or("");
  const std::lock_guard maps_lock(_task_maps_mutex);
  auto hold = _session_holds.find(task_id);
  if (hold == _session_holds.end() || !hold->second.awaiting_caller) co_return;
  // A message still being handled for the task releases the session itself when it ends.
  hold->second.awaiting_caller = false;
  // With no message in progress the session goes now. With one, this call returns early and LetGo
  // finds the cleared flag later.
  release_unheld_session(hold);
}

std::optional<types::A2AEvent> GoogleADKExecutor::_to_stream_event(const host::JsonObject& record) {
  const host::Json* status = record.if_contains("status");
  // A record that already has an event type is passed through even if it also has a status.
  if (status == nullptr || !status->is_string() || record.contains(types::A2AEventKeys::EVENT_TYPE)) return record;
  const host::Json* found = record.if_contains("content");
  const host::Json content = found != nullptr ? *found : host::Json("");
  const std::string_view kind = status->as_string();
  using Type = types::A2AStreamEventType;
  if (kind == "working") return stream_event(Type::STATUS_UPDATE, content, false);
  if (kind == "completed") return stream_event(Type::FINAL_RESPONSE, content, true);
  if (kind == "failed") return stream_event(Type::ERROR, content, true);
  if (kind == "canceled") return std::nullopt;
  // Matching is exact, so a status such as "Auth-Required" ends up here unchanged.
  return record;
}

host::Task<void> GoogleADKExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                                    std::string context_id, ::a2a::EventQueue event_queue) {
  std::optional<host::JsonObject> no_metadata;
  // Resolves to the virtual overload, so an override also receives the calls without metadata.
  co_await _process_stream(std::move(query), std::move(updater), std::move(task_id), std::move(context_id),
                           std::move(event_queue), std::move(no_metadata));
}

host::Task<void> GoogleADKExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                                    std::string context_id, ::a2a::EventQueue event_queue,
                                                    std::optional<host::JsonObject> metadata) {
  // Carries the exception out of the handler, because C++ allows no co_await inside a catch block.
  std::exception_ptr failure;
  try {
    const std::string default_auth_url(agent::DEFAULT_AUTH_URL);
    host::JsonObject configurable{{"thread_id", task_id}, {"context_id", context_id}};
    host::JsonObject kwargs{{"configurable", std::move(configurable)}};
    // Whether the task waits for the caller is this run's to say, not an earlier one's.
    set_awaiting_caller(task_id, false);
    host::AsyncGenerator<host::JsonObject> stream = agent->arun_a2a_stream(query, std::move(kwargs));
    while (true) {
      std::optional<host::JsonObject> record = co_await stream.next();
      // The stream ended without a finishing record; nothing more is sent from here.
      if (!record) co_return;
      const host::Json* status = record->if_contains("status");
      // Handled before the translation, which would pass this status on as an unknown record.
      if (status != nullptr && status->is_string() && status->as_string() == "auth_required") {
        const host::Json* found = record->if_contains("content");
        const host::Json content = found != nullptr ? *found : host::Json(host::JsonObject{});
        std::string address = default_auth_url;
        std::string message = "Authorization is required.";
        // Each default is replaced on its own: content with only the message "Log in." keeps the
        // default address.
        if (content.is_object()) {
          if (const host::Json* url = content.as_object().if_contains("auth_url")) address = printed(*url);
          if (const host::Json* text = content.as_object().if_contains("message")) message = printed(*text);
        }
        StatusUpdateParams params;
        params.final = true;
        params.task_id = task_id;
        params.context_id = context_id;
        ::a2a::Message reason = ::a2a::new_agent_text_message(message + " Visit " + address, context_id, task_id);
        // Set before the status goes out, since the client may answer or cancel as soon as it sees
        // it. Set later, it could overwrite the flag that the answer's execute had just cleared.
        set_awaiting_caller(task_id, true);
        co_await _update_status(updater, ::a2a::TaskState::auth_required, std::move(reason), std::move(params));
        co_return;
      }
      std::optional<types::A2AEvent> event = _to_stream_event(*record);
      // A canceled chunk is skipped and the reading goes on.
      if (!event) continue;
      const bool finished = co_await _handle_stream_event(*event, updater, task_id, context_id, event_queue, metadata);
      if (finished) co_return;
    }
  } catch (const host::CancelledError&) {
    // Rethrown without failing the task, so a cancellation is not reported as an error.
    google_adk_executor_logger().info("ADK Stream processing for task {} was cancelled.", task_id);
    throw;
  } catch (...) {
    failure = host::current_error_as_exception();
  }
  // Reached only through the catch-all handler, as the loop leaves by co_return.
  co_await _fail_streaming_task(google_adk_executor_logger(), failure, "ADK", "Error during streaming: ", updater, task_id, context_id);
  std::rethrow_exception(failure);
}

}  // namespace tavren_agents::a2a::server
