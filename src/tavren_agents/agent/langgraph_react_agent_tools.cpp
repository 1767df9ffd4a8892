// The tools node: every tool call of the model's answer as a task of its own, folded in the order
// the tasks finish; and the run of one call from lookup to tool message.
#include <exception>
#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "host/timefmt.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"

namespace tavren_agents::agent {

namespace lc = langchain_core;
namespace lg = ::langgraph;
namespace tom = utils::langgraph::tool_output_management;
using react_internal::react_logger;
using react_internal::text_form;
using react_internal::tool_call_name;

namespace {

host::LogOptions with_trace() {
  host::LogOptions options;
  options.exc_info = std::current_exception();
  return options;
}

std::string fallback_call_id() { return "tool_call_" + host::uuid4_hex().substr(0, 8); }

// Whether the call carries an id of its own. An empty id is none: an id-less server gives it to
// every call alike, and a result, a stored output and a reference filed under it would be any of
// them. A null id stays the call's id.
bool names_its_call(const host::JsonObject& tool_call) {
  const host::Json* id = tool_call.if_contains("id");
  return id && !(id->is_string() && id->get_string().empty());
}

const host::JsonObject& call_arguments(const host::JsonObject& tool_call) {
  const host::Json* args = tool_call.if_contains("args");
  if (!args) throw host::KeyError("args");
  const host::JsonObject* map = args->if_object();
  if (!map) throw host::TypeError("Tool call 'args' must be a map");
  return *map;
}

// The resolution proper, on copies only: it runs on a worker thread, which a cancelled wait
// leaves running.
host::JsonObject resolve_with_store(const ToolOutputManagerPtr& manager, const tom::ToolOutputConfig& resolver_config,
                                    const host::JsonObject& args, const std::string& thread_id,
                                    const std::string& tool_name) {
  if (!manager->has_outputs(thread_id)) return args;
  tom::ToolReferenceResolver resolver(resolver_config);
  host::JsonObject resolved = resolver.resolve_references(args, *manager, thread_id);
  if (react_logger().is_enabled_for(host::LogLevel::DEBUG))
    react_logger().debug("Resolved references for tool '{}' in thread '{}', Resolved args: {}", tool_name, thread_id,
                         host::py_repr(host::Json(resolved)));
  return resolved;
}

// The task of one call: its result is folded the moment it has one, so that the results keep the
// order the calls finish in.
host::Task<void> run_and_fold(host::Task<ToolCallResult> call, ToolStepAccumulators& accumulators) {
  const ToolCallResult result = co_await std::move(call);
  LangGraphReactAgent::_accumulate_tool_result(result, accumulators);
}

}  // namespace

// ---- the tools node --------------------------------------------------------------------------

host::Task<lg::StateUpdate> LangGraphReactAgent::_execute_tool_calls(const lc::AIMessage& last_message,
                                                                     const lg::State& state,
                                                                     const lc::RunnableConfig& config) {
  const ToolMap tool_map = build_tool_map(config);
  ToolStepAccumulators accumulators;
  // A copy: the state's list belongs to the state, which the update replaces as a whole.
  if (const host::Json* artifacts = state.get("artifacts"); artifacts && artifacts->is_array())
    accumulators.pending_artifacts = artifacts->get_array();

  std::vector<host::Task<void>> calls;
  calls.reserve(last_message.tool_calls.size());
  for (const host::JsonObject& tool_call : last_message.tool_calls) {
    auto call = run_tool(tool_map, tool_call, config, state, accumulators.pending_artifacts);
    calls.push_back(run_and_fold(std::move(call), accumulators));
  }

  std::exception_ptr interrupted;
  try {
    // Each call runs as a task of its own, borrowing this frame's tool map and artifacts and the
    // run's state and configuration. A cut cancels them all, and gather returns only once each has
    // let go, however often the node is cancelled meanwhile (a cancel request, then a server's
    // stop, while a tool winds down); the cancellation is raised after that.
    co_await host::gather(std::move(calls));
  } catch (...) {
    interrupted = std::current_exception();
  }
  if (interrupted) {
    // A call that ended with a result (before the cut, or despite it) has run: the turn keeps its
    // answer, and only the others are left unanswered.
    if (accumulators.tool_messages.empty()) std::rethrow_exception(interrupted);
    throw lg::NodeCutShort{_build_tool_state_updates(std::move(accumulators)), interrupted};
  }
  co_return _build_tool_state_updates(std::move(accumulators));
}

host::Task<ToolCallResult> LangGraphReactAgent::run_tool(const ToolMap& tool_map, host::JsonObject tool_call,
                                                         const lc::RunnableConfig& config, const lg::State& state,
                                                         const host::JsonArray& pending_artifacts) {
  if (!names_its_call(tool_call)) tool_call.insert_or_assign("id", fallback_call_id());
  // Until the call has let go: a server's stop that this run holds up names it.
  const RunningToolCalls::Call running = count_running_call(config, tool_call);
  std::string failure;
  try {
    auto run = _run_single_tool_call(tool_map, tool_call, config, state, pending_artifacts);
    co_return co_await std::move(run);
  } catch (...) {
    failure = host::current_error_message();
    react_logger().error(with_trace(), "Tool task failed: {}", failure);
  }
  // A failure outside the call's own handling (a call without a name, say) still answers the
  // model: failing the node would drop the results of the calls that already ran and leave the
  // conversation with a call that nothing answered.
  const std::string tool_name = tool_call_name(tool_call);
  const std::string text = "Error executing tool '" + tool_name + "': " + failure;
  ProcessedToolOutput processed = process_tool_output_result(lc::ToolOutput(text), tool_call, 0.0, pending_artifacts);
  co_return ToolCallResult{std::move(processed.messages), std::move(processed.artifacts),
                           std::move(processed.metadata_delta), {}, nullptr};
}

void LangGraphReactAgent::_accumulate_tool_result(const ToolCallResult& tool_result, ToolStepAccumulators& acc) {
  for (const auto& message : tool_result.messages) acc.tool_messages.push_back(message);
  for (const auto& artifact : tool_result.artifacts) acc.pending_artifacts.push_back(artifact);
  for (const auto& [key, value] : tool_result.metadata_delta) acc.aggregated_metadata_delta.insert_or_assign(key, value);
  for (const auto& reference : tool_result.references) acc.reference_updates.push_back(reference);
  if (host::truthy(tool_result.step_usage)) acc.total_tools_token_usage.push_back(tool_result.step_usage);
}

lg::StateUpdate LangGraphReactAgent::_build_tool_state_updates(ToolStepAccumulators acc) {
  lg::StateUpdate update;
  update.values.emplace("messages", std::move(acc.tool_messages));
  update.values.emplace("artifacts", std::move(acc.pending_artifacts));
  if (!acc.reference_updates.empty()) update.values.emplace("references", std::move(acc.reference_updates));
  host::JsonObject delta = std::move(acc.aggregated_metadata_delta);
  delta.erase("previous_step_ids");
  if (!delta.empty()) update.values.emplace("metadata", std::move(delta));
  host::Json total = _process_tool_usage(acc.total_tools_token_usage);
  if (!total.is_null()) update.values.emplace(utils::TOTAL_USAGE_KEY, std::move(total));
  return update;
}

host::Json LangGraphReactAgent::_process_tool_usage(const std::vector<host::Json>& total_tools_token_usage) {
  host::Json total;
  for (const auto& usage : total_tools_token_usage) total = utils::add_usage_metadata(total, usage);
  return total;
}

void LangGraphReactAgent::_add_usage_metadata_to_tool_message(host::JsonArray& messages, const host::Json& usage_metadata) {
  if (messages.size() != 1 || usage_metadata.is_null()) return;
  auto* message = messages.front().if_object();
  if (!message) return;
  const auto* type = message->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "tool") return;
  host::Json& metadata = (*message)["response_metadata"];
  if (!metadata.is_object()) metadata = host::JsonObject{};
  metadata.get_object().insert_or_assign(utils::USAGE_METADATA_KEY, usage_metadata);
}

// ---- one tool call ---------------------------------------------------------------------------

host::Task<ToolCallResult> LangGraphReactAgent::_run_single_tool_call(const ToolMap& tool_map, host::JsonObject tool_call,
                                                                      const lc::RunnableConfig& config,
                                                                      const lg::State& state,
                                                                      const host::JsonArray& pending_artifacts) {
  const host::Json* name_value = tool_call.if_contains("name");
  if (!name_value) throw host::KeyError("name");
  auto found = tool_map.find(text_form(*name_value));
  lc::ToolPtr tool = found == tool_map.end() ? nullptr : found->second;

  host::Json call_id;
  if (names_its_call(tool_call)) {
    call_id = tool_call.at("id");
  } else {
    // The tool messages answer the call under the same id its configuration and storage use.
    call_id = fallback_call_id();
    tool_call.insert_or_assign("id", call_id);
  }

  auto managed = _execute_tool_with_management(std::move(tool), tool_call, call_id, config, state);
  ManagedToolExecution execution = co_await std::move(managed);

  ProcessedToolOutput processed =
      _process_tool_output_result(execution.tool_output, tool_call, execution.execution_time, pending_artifacts);
  host::Json usage = utils::extract_token_usage_from_tool_output(execution.tool_output);
  _add_usage_metadata_to_tool_message(processed.messages, usage);
  co_return ToolCallResult{std::move(processed.messages), std::move(processed.artifacts),
                           std::move(processed.metadata_delta), std::move(execution.references), std::move(usage)};
}

host::Task<ManagedToolExecution> LangGraphReactAgent::_execute_tool_with_management(lc::ToolPtr tool,
                                                                                   const host::JsonObject& tool_call,
                                                                                   host::Json tool_call_id,
                                                                                   const lc::RunnableConfig& config,
                                                                                   const lg::State& state) {
  const std::string tool_name = tool_call_name(tool_call);
  ManagedToolExecution execution;
  if (!tool) {
    execution.tool_output = lc::ToolOutput("Error: Tool '" + tool_name + "' not found.");
    co_return execution;
  }

  const double start = host::now_seconds();
  std::optional<std::string> failure;
  bool reference_failure = false;
  try {
    host::JsonObject arguments;
    if (ToolOutputManagerPtr manager = store_in_use(state)) {
      const host::JsonObject& args = call_arguments(tool_call);
      const std::string thread_id = _extract_thread_id_from_config(&config);
      auto resolve = [manager, resolver_config = tool_output_manager->config, args, thread_id, tool_name]() {
        return resolve_with_store(manager, resolver_config, args, thread_id, tool_name);
      };
      arguments = co_await host::to_thread(
          std::move(resolve), manager->_is_external_storage() ? host::Blocking::user_code : host::Blocking::library);
    } else {
      arguments = call_arguments(tool_call);
    }
    lc::RunnableConfig tool_config = _create_enhanced_tool_config(&config, state, tool_name, tool_call_id);

    if (tool->has_arun_streaming()) {
      // A streaming tool gets the resolved arguments as well: the model is told that a reference
      // in any argument stands for the stored output, and storage records these same arguments.
      auto streaming = _execute_tool_with_streaming(tool, tool_call, arguments, &tool_config);
      execution.tool_output = co_await std::move(streaming);
    } else {
      host::Json input(arguments);
      auto invocation = tool->ainvoke(std::move(input), std::move(tool_config));
      execution.tool_output = co_await std::move(invocation);
    }

    execution.references = _extract_references_from_tool(*tool, execution.tool_output);

    ToolStorageParams storage{tool, execution.tool_output, tool_call, tool_call_id, std::move(arguments), &state};
    std::optional<std::string> storage_failure;
    try {
      auto storing = _handle_automatic_tool_storage(std::move(storage), &config);
      co_await std::move(storing);
    } catch (const host::CancelledError&) {
      // The turn was cut while the output was being written: the write goes on by itself, and
      // the tool has run, so the call keeps its answer instead of passing for one never made.
    } catch (...) {
      storage_failure = host::current_error_message();
      // The tool ran and its answer stands: a store that failed must not hide it from the model.
      react_logger().error(with_trace(), "Agent '{}': Storing the output of tool '{}' failed: {}", name, tool_name,
                     *storage_failure);
    }
  } catch (const tom::ToolReferenceError& error) {
    failure = error.to_string();
    reference_failure = true;
    react_logger().error(with_trace(), "Tool reference error: {}", *failure);
  } catch (...) {
    failure = host::current_error_message();
    react_logger().error(with_trace(), "Tool execution error: {}", *failure);
  }
  execution.execution_time = host::now_seconds() - start;
  if (failure) {
    execution.tool_output = lc::ToolOutput((reference_failure ? "Reference error in tool '" : "Error executing tool '") +
                                           tool_name + "': " + *failure);
  }
  co_return execution;
}

host::JsonObject LangGraphReactAgent::_resolve_tool_arguments(const host::JsonObject& tool_call, const lg::State& state,
                                                              const lc::RunnableConfig* config) {
  const host::JsonObject& args = call_arguments(tool_call);
  ToolOutputManagerPtr manager = store_in_use(state);
  if (!manager) return args;
  return resolve_with_store(manager, tool_output_manager->config, args, _extract_thread_id_from_config(config),
                            tool_call_name(tool_call));
}

host::Task<lc::ToolOutput> LangGraphReactAgent::_execute_tool_with_streaming(lc::ToolPtr tool,
                                                                             const host::JsonObject& tool_call,
                                                                             host::JsonObject arguments,
                                                                             const lc::RunnableConfig* tool_config) {
  const std::string tool_name = tool_call_name(tool_call);
  const lg::StreamWriter writer = lg::get_stream_writer();
  std::string failure;
  try {
    // The tool's run configuration goes whole beside the arguments, so that what lives in it (the
    // tool-output manager) reaches the tool; its JSON part is the "config" argument.
    auto chunks = tool->arun_streaming(std::move(arguments), tool_config ? *tool_config : lc::RunnableConfig{});
    host::Json final_output;
    while (auto chunk = co_await chunks.next()) {
      const host::JsonObject* map = chunk->if_object();
      if (!map) continue;
      _create_tool_streaming_event(*map, writer, tool_name);
      const host::Json* content = map->if_contains("content");
      final_output = content ? *content : host::Json();
      if (const host::Json* info = map->if_contains("tool_info"); info && host::truthy(*info)) {
        const host::JsonObject* info_map = info->if_object();
        if (!info_map) throw host::TypeError("'tool_info' of a streamed chunk is not a map");
        if (const host::Json* output = info_map->if_contains("output")) final_output = *output;
      }
    }
    if (final_output.is_null()) final_output = "Tool '" + tool_name + "' completed successfully";
    co_return lc::ToolOutput(std::move(final_output));
  } catch (...) {
    failure = "Error during streaming execution of tool '" + tool_name + "': " + host::current_error_message();
    react_logger().error(with_trace(), "Tool streaming error: {}", failure);
  }
  _emit_tool_error_event(writer, tool_name, failure);
  co_return lc::ToolOutput(failure);
}

void LangGraphReactAgent::_emit_tool_error_event(const lg::StreamWriter& writer, std::string_view tool_name,
                                                 std::string_view error_msg) {
  A2AEventParts parts;
  parts.tool_info = host::JsonObject{{"name", tool_name}, {"error", error_msg}};
  A2AEvent event = _create_a2a_event(A2AStreamEventType::ERROR,
                                     "Error in " + std::string(tool_name) + ": " + std::string(error_msg),
                                     std::move(parts));
  writer(host::Json(std::move(event)));
}

}  // namespace tavren_agents::agent
