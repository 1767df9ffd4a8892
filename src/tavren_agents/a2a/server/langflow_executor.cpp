#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/a2a/server/langflow_executor.hpp"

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

host::Logger& langflow_executor_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.a2a.server.langflow_executor");
  return instance;
}

std::shared_ptr<agent::LangflowAgent> checked_langflow_agent(const std::shared_ptr<agent::BaseAgent>& candidate) {
  return detail::agent_of_kind<agent::LangflowAgent>(candidate, "Expected LangflowAgent instance, got ");
}

}  // namespace

LangflowA2AExecutor::LangflowA2AExecutor(std::shared_ptr<agent::BaseAgent> langflow_agent_instance)
    : agent(checked_langflow_agent(langflow_agent_instance)) {
  langflow_executor_logger().info("Initialized LangflowA2AExecutor for agent '{}'", agent->name);
}

host::Task<void> LangflowA2AExecutor::execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) {
  InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
  if (!checks.updater || !checks.query) co_return;
  const std::string task_id = context.task_id.value_or("");
  const std::string context_id = context.context_id.value_or("");
  host::Task<void> run =
      _process_stream(*checks.query, *checks.updater, task_id, context_id, event_queue, checks.metadata);
  std::optional<std::string> context_arg = context.context_id;
  co_await _execute_agent_processing(std::move(run), *checks.updater, task_id, std::move(context_arg));
}

host::JsonObject LangflowA2AExecutor::_get_configurable_kwargs(const std::string& task_id) {
  host::JsonObject configurable;
  configurable["thread_id"] = task_id;
  host::JsonObject kwargs;
  kwargs["configurable"] = std::move(configurable);
  return kwargs;
}

host::Task<void> LangflowA2AExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                                      std::string context_id, ::a2a::EventQueue event_queue) {
  std::optional<host::JsonObject> no_metadata;
  co_await _process_stream(std::move(query), std::move(updater), std::move(task_id), std::move(context_id),
                           std::move(event_queue), std::move(no_metadata));
}

host::Task<void> LangflowA2AExecutor::_process_stream(std::string query, ::a2a::TaskUpdater updater,
                                                      std::string task_id, std::string context_id,
                                                      ::a2a::EventQueue event_queue,
                                                      std::optional<host::JsonObject> metadata) {
  std::exception_ptr failure;
  try {
    host::JsonObject kwargs = _get_configurable_kwargs(task_id);
    const bool has_metadata = metadata && !metadata->empty();
    if (has_metadata) kwargs["metadata"] = *metadata;
    langflow_executor_logger().debug("Starting Langflow agent stream for task {}", task_id);
    // The request's metadata overlaid by that of every event read so far.
    host::JsonObject current_metadata = has_metadata ? *metadata : host::JsonObject{};
    host::AsyncGenerator<host::JsonObject> stream = agent->arun_a2a_stream(query, std::move(kwargs));
    while (true) {
      std::optional<host::JsonObject> chunk = co_await stream.next();
      if (!chunk) break;
      const host::Json* chunk_metadata = chunk->if_contains("metadata");
      // Copying a map's entries cannot fail, so there is no warning for a metadata that would not merge.
      if (chunk_metadata && chunk_metadata->is_object()) {
        for (const auto& entry : chunk_metadata->get_object()) current_metadata[entry.key()] = entry.value();
      }
      std::optional<host::JsonObject> passed;
      if (!current_metadata.empty()) passed = current_metadata;
      const bool should_terminate =
          co_await _handle_stream_event(*chunk, updater, task_id, context_id, event_queue, passed);
      if (should_terminate) {
        langflow_executor_logger().debug("Stream terminated for task {}", task_id);
        co_return;
      }
    }
  } catch (...) {
    failure = host::current_error_as_exception();
  }
  if (!failure) co_return;
  co_await _fail_streaming_task(langflow_executor_logger(), failure, "Langflow", "Error during Langflow execution: ", updater, task_id, context_id);
  std::rethrow_exception(failure);
}

}  // namespace tavren_agents::a2a::server
