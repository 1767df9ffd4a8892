// The agent headers name the SDK as a2a:: inside tavren_agents, so they come before anything that
// declares tavren_agents::a2a.
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/a2a/server/langgraph_executor.hpp"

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

host::Logger& langgraph_executor_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.a2a.server.langgraph_executor");
  return instance;
}

std::shared_ptr<agent::BaseLangGraphAgent> checked_langgraph_agent(const std::shared_ptr<agent::BaseAgent>& candidate) {
  return detail::agent_of_kind<agent::BaseLangGraphAgent>(candidate, "Expected langgraph_agent_instance to be BaseLangGraphAgent, got ");
}

// Copies the entries of a map, or of a list of [key, value] pairs, into `target`.
void merge_event_metadata(host::JsonObject& target, const host::Json& source) {
  if (source.is_object()) {
    for (const auto& entry : source.as_object()) target[entry.key()] = entry.value();
    return;
  }
  if (!source.is_array()) throw host::TypeError("cannot convert dictionary update sequence element #0 to a sequence");
  const host::JsonArray& pairs = source.as_array();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const host::Json& pair = pairs[i];
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string())
      throw host::ValueError("dictionary update sequence element #" + std::to_string(i) + " has no key and value");
    target[pair.as_array()[0].as_string()] = pair.as_array()[1];
  }
}

}  // namespace

LangGraphA2AExecutor::LangGraphA2AExecutor(std::shared_ptr<agent::BaseAgent> langgraph_agent_instance)
    : agent(checked_langgraph_agent(langgraph_agent_instance)) {}

host::Task<void> LangGraphA2AExecutor::execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) {
  InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
  if (!checks.updater || !checks.query) co_return;
  const std::string task_id = context.task_id.value_or("");
  const std::string context_id = context.context_id.value_or("");
  host::Task<void> run =
      _process_stream(*checks.query, *checks.updater, task_id, context_id, event_queue, checks.metadata);
  std::optional<std::string> context_arg = context.context_id;
  co_await _execute_agent_processing(std::move(run), *checks.updater, task_id, std::move(context_arg));
}

host::JsonObject LangGraphA2AExecutor::_get_configurable_kwargs(const std::string& task_id) {
  // The agent reads its thread id from "thread_id" when its own key is empty: name the thread
  // there, or every message of the task would start a new conversation.
  const std::string key = agent->thread_id_key.empty() ? std::string("thread_id") : agent->thread_id_key;
  host::JsonObject configurable;
  configurable[key] = task_id;
  host::JsonObject kwargs;
  kwargs["configurable"] = std::move(configurable);
  return kwargs;
}

host::Task<void> LangGraphA2AExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                                       std::string context_id, ::a2a::EventQueue event_queue) {
  std::optional<host::JsonObject> no_metadata;
  co_await _process_stream(std::move(query), std::move(updater), std::move(task_id), std::move(context_id),
                           std::move(event_queue), std::move(no_metadata));
}

host::Task<void> LangGraphA2AExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater,
                                                       std::string task_id, std::string context_id,
                                                       ::a2a::EventQueue event_queue,
                                                       std::optional<host::JsonObject> metadata) {
  std::exception_ptr failure;
  try {
    host::JsonObject kwargs = _get_configurable_kwargs(task_id);
    const bool has_metadata = metadata && !metadata->empty();
    if (has_metadata) kwargs["metadata"] = *metadata;
    host::AsyncGenerator<host::JsonObject> stream = agent->arun_a2a_stream(query, std::move(kwargs));
    // Accumulates the metadata of every event read so far over the request's own.
    host::JsonObject working = has_metadata ? *metadata : host::JsonObject{};
    while (true) {
      std::optional<host::JsonObject> event = co_await stream.next();
      if (!event) break;
      const host::Json* own = event->if_contains("metadata");
      if (own != nullptr && !own->is_null()) {
        try {
          merge_event_metadata(working, *own);
        } catch (const std::exception& e) {
          langgraph_executor_logger().warning("Invalid metadata payload from chunk: {}, error: {}", host::py_str(*own), e.what());
        }
      }
      std::optional<host::JsonObject> passed;
      if (!working.empty()) passed = working;
      const bool finished = co_await _handle_stream_event(*event, updater, task_id, context_id, event_queue, passed);
      if (finished) co_return;
    }
  } catch (const host::CancelledError&) {
    langgraph_executor_logger().info("LangChain stream processing for task {} was cancelled.", task_id);
    throw;
  } catch (...) {
    failure = host::current_error_as_exception();
  }
  if (!failure) co_return;
  co_await _fail_streaming_task(langgraph_executor_logger(), failure, "LangChain", "Error during streaming: ", updater, task_id, context_id);
  std::rethrow_exception(failure);
}

}  // namespace tavren_agents::a2a::server
