// One-shot runs of a graph agent (run, arun), their graph configuration and the extraction of the
// answer from a final state.
#include <fmt/format.h>

#include <functional>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "platform/langgraph/constants.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/agent/blocking_run.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/agent/traced_operation.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

namespace tavren_agents::agent {

namespace {

host::Logger& base_langgraph_agent_runs_logger() { return detail::base_langgraph_agent_logger(); }

// The graph a run took at its start, under this key of its run configuration's live objects, with
// the agent that made the run: a configuration handed on to another agent's run is not that run's.
constexpr std::string_view kRunGraphKey = "tavren_agents.agent_graph";
struct RunGraph {
  const BaseLangGraphAgent* agent;
  BaseLangGraphAgent::AgentGraphPtr graph;
};

bool is_ai_message_value(const host::Json& message) noexcept {
  const auto* object = message.if_object();
  if (!object) return false;
  const auto* type = object->if_contains("type");
  return type && type->is_string() && (type->as_string() == "ai" || type->as_string() == "AIMessageChunk");
}

// Whether this context runs the agent for a delegation (the delegation tool that called it set the
// chain, with the agent as its last link).
bool runs_delegated(const BaseLangGraphAgent& agent) {
  const auto chain = utils::langgraph::tool_managers::_DELEGATION_CHAIN_CVAR.get();
  return chain && !chain->empty() && chain->back().agent == static_cast<const void*>(static_cast<const BaseAgent*>(&agent)) && chain->back().delegated;
}

// Runs the task `start` makes to its end on a loop of its own (refused on a thread that runs one).
template <class Start>
host::Json run_to_completion(BaseLangGraphAgent& agent, Start start) {
  try {
    detail::refuse_inside_running_loop();
    return host::run_blocking(detail::blocking_run(agent, start()));
  } catch (const host::RuntimeError& e) {
    throw host::RuntimeError(fmt::format("Agent '{}': Error in sync 'run'. Original: {}", agent.name, e.what()),
                             std::current_exception());
  }
}

}  // namespace

std::optional<std::string> detail::memory_user_id_of(const host::JsonObject& kwargs) {
  const host::Json* value = kwargs.if_contains("memory_user_id");
  if (!value || value->is_null()) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(*text);
  return host::py_str(*value);
}

std::string detail::answer_text(const host::Json& output) {
  if (output.is_null()) return {};
  if (const auto* text = output.if_string()) return std::string(*text);
  return host::py_str(output);
}

host::Json BaseLangGraphAgent::run(std::string query, host::JsonObject kwargs) {
  auto span = detail::trace_function("BaseLangGraphAgent.run");
  // Through the virtual arun: a subclass that replaces it is what the blocking run runs.
  return run_to_completion(*this, [&] { return arun(std::move(query), std::move(kwargs)); });
}

host::Json BaseLangGraphAgent::run(std::string query, std::reference_wrapper<host::JsonObject> kwargs) {
  auto span = detail::trace_function("BaseLangGraphAgent.run");
  return run_to_completion(*this, [&] { return arun(std::move(query), kwargs); });
}

host::Task<host::Json> BaseLangGraphAgent::arun(std::string query, host::JsonObject kwargs) {
  return _arun_holding_agent(std::move(query), RunKwargs(std::move(kwargs)));
}

host::Task<host::Json> BaseLangGraphAgent::arun(std::string query, std::reference_wrapper<host::JsonObject> kwargs) {
  RunKwargs run_kwargs(kwargs.get());
  run_kwargs.callers_options = &kwargs.get();
  return _arun_holding_agent(std::move(query), std::move(run_kwargs));
}

host::Task<host::Json> BaseLangGraphAgent::_arun_holding_agent(std::string query, RunKwargs kwargs) {
  // The task starts when it is first awaited and may run on after its caller let go of the agent:
  // its frame holds the agent (null for an agent no std::shared_ptr owns, which outlives its runs).
  return [](std::shared_ptr<BaseAgent> keep_alive, BaseLangGraphAgent* agent, std::string query,
            RunKwargs kwargs) -> host::Task<host::Json> {
    (void)keep_alive;
    auto span = detail::trace_function("BaseLangGraphAgent.arun");
    co_return co_await agent->_arun_with_kwargs(std::move(query), std::move(kwargs));
  }(weak_from_this().lock(), this, std::move(query), std::move(kwargs));
}

host::Task<host::Json> BaseLangGraphAgent::_arun_with_kwargs(std::string query, RunKwargs kwargs) {
  const McpRunUse mcp_use = co_await _ensure_mcp_tools_for_run();
  co_return co_await _arun(std::move(query), std::move(kwargs));
}

host::Task<host::Json> BaseLangGraphAgent::_arun(std::string query, RunKwargs kwargs) {
  std::optional<std::string> memory_user_id = detail::memory_user_id_of(kwargs.data);
  host::Json query_input(query);
  std::pair<host::Json, host::JsonArray> augmented =
      co_await _aaugment_query_with_memory(std::move(query_input), memory_user_id);
  ::langgraph::State graph_input = _prepare_graph_input(augmented.first, kwargs);
  langchain_core::RunnableConfig config = _create_graph_config(kwargs);

  // The graph this run took after its MCP set-up; later rebuilds do not touch it.
  const AgentGraphPtr graph = _run_graph(config);
  host::JsonObject final_state;
  host::Json formatted_output;
  try {
    ThreadTurns::Turn turn = co_await _take_thread_turn(config, *graph);
    if (const auto run_on = kwargs.objects.get_shared<const std::function<void()>>(detail::kWhenTurnWaitedForKey))
      ThreadTurns::when_waited_for(turn, *run_on);
    ::langgraph::State result = co_await graph->graph->ainvoke(std::move(graph_input), std::move(config));
    turn.reset();
    final_state = std::move(result.values);
    formatted_output = _format_graph_output(final_state);
  } catch (...) {
    // The graph runs a user's model, tools and nodes, which may throw anything.
    const std::string message = host::current_error_message();
    base_langgraph_agent_runs_logger().error("Agent '{}': Error during graph execution: {}", name, message);
    throw host::RuntimeError(fmt::format("Agent '{}': Graph execution failed: {}", name, message),
                             std::current_exception());
  }

  try {
    // A run without an answer (see NO_OUTPUT_TEXT) leaves nothing to remember: its text is no
    // reply of the agent's.
    if (formatted_output != host::Json(detail::NO_OUTPUT_TEXT))
      co_await _amemory_save_interaction(query, detail::answer_text(formatted_output), memory_user_id);
  } catch (...) {
    // A memory that fails to save never costs the caller the answer.
    (void)host::current_error_message();  // lets a cancellation through
  }

  host::JsonObject result;
  result["output"] = std::move(formatted_output);
  result["full_final_state"] = std::move(final_state);
  co_return host::Json(std::move(result));
}

std::string_view BaseLangGraphAgent::_effective_thread_id_key() const noexcept {
  return thread_id_key.empty() ? std::string_view("thread_id") : std::string_view(thread_id_key);
}

langchain_core::RunnableConfig BaseLangGraphAgent::_create_graph_config(RunKwargs& kwargs) {
  host::JsonObject* callers = nullptr;
  if (host::Json* given = kwargs.data.if_contains("configurable")) {
    if (!given->is_object())
      throw host::TypeError(fmt::format("Agent '{}': the option 'configurable' must be a map", name));
    callers = &given->as_object();
  }
  host::JsonObject configurable = callers ? *callers : host::JsonObject{};
  const std::string_view key = _effective_thread_id_key();
  if (!configurable.contains(key)) {
    std::string thread_id = host::uuid4();
    configurable[key] = thread_id;
    // The configuration holds a copy of the options' map: the id goes into that map too, and into
    // the caller's own when it handed its options by reference, so that its next run with them
    // stays on the thread.
    if (callers) (*callers)[key] = thread_id;
    if (kwargs.callers_options) {
      if (host::Json* own = kwargs.callers_options->if_contains("configurable"); own && own->is_object())
        own->as_object()[key] = thread_id;
    }
    base_langgraph_agent_runs_logger().info("Agent '{}': Generated new thread ID: {}", name, thread_id);
  }
  // The checkpointer keys threads by "thread_id": an agent that reads its thread id under another
  // key hands the same id on under that name too, or a checkpointed conversation would never be
  // kept (the caller's own map keeps its "thread_id").
  if (key != "thread_id") {
    if (std::optional<std::string> thread_id = detail::thread_id_text(configurable.at(key)))
      configurable["thread_id"] = std::move(*thread_id);
  }
  // A sub-agent delegated to runs under its caller's thread id; where both keep their threads in
  // one checkpointer, the sub-agent keeps its state apart, under its own name, as a graph's
  // subgraph would. An agent run on its own keeps the default namespace, where its checkpoints
  // always were.
  if (!configurable.contains(::langgraph::CONFIG_KEY_CHECKPOINT_NS) && runs_delegated(*this))
    configurable[::langgraph::CONFIG_KEY_CHECKPOINT_NS] = name;
  host::JsonObject data;
  data["configurable"] = std::move(configurable);
  langchain_core::RunnableConfig config(std::move(data));
  config.objects.set_shared(kRunGraphKey, std::make_shared<const RunGraph>(RunGraph{this, _published_graph()}));
  return config;
}

host::Task<ThreadTurns::Turn> BaseLangGraphAgent::_take_thread_turn(langchain_core::RunnableConfig& config,
                                                                    const AgentGraph& graph,
                                                                    std::string step_links_thread) {
  std::vector<ThreadTurns::Key> keys;
  // The checkpointer keys a thread's state by its id and namespace; its stored state first, so
  // that runs that share both kinds of state take their turns in one order.
  if (const auto& checkpointer = graph.graph->checkpointer())
    if (std::optional<std::string> thread_id = config.thread_id())
      keys.push_back(ThreadTurns::Key{checkpointer.get(),
                                      config.configurable_text(::langgraph::CONFIG_KEY_CHECKPOINT_NS).value_or(""),
                                      std::move(*thread_id)});
  // Only the A2A stream names its step links; it keeps its turns until its reader has read it
  // to its final response.
  const ThreadTurns::Holder holder = step_links_thread.empty() ? ThreadTurns::Holder::run : ThreadTurns::Holder::stream;
  if (!step_links_thread.empty()) keys.push_back(ThreadTurns::Key{this, "", std::move(step_links_thread)});
  ThreadTurns::Turn turn = co_await ThreadTurns::take(std::move(keys), name, holder);
  ThreadTurns::carry(config.objects, turn);
  co_return turn;
}

BaseLangGraphAgent::AgentGraphPtr BaseLangGraphAgent::_run_graph(const langchain_core::RunnableConfig& config) const {
  if (const auto run = config.objects.get_shared<const RunGraph>(kRunGraphKey); run && run->agent == this && run->graph)
    return run->graph;
  return _published_graph();
}

host::Json BaseLangGraphAgent::_extract_metadata_from_kwargs(const RunKwargs& kwargs) const {
  if (const host::Json* metadata = kwargs.data.if_contains("metadata")) return *metadata;
  return host::JsonObject{};
}

std::optional<host::Json> BaseLangGraphAgent::_extract_output_from_dict_state(const host::JsonObject& dict_state) const {
  const host::Json* messages = dict_state.if_contains("messages");
  if (messages && messages->is_array() && !messages->as_array().empty()) {
    const host::Json& last = messages->as_array().back();
    if (is_ai_message_value(last)) {
      const host::Json* content = last.as_object().if_contains("content");
      return content && host::truthy(*content) ? *content : host::Json("");
    }
    if (const auto* object = last.if_object()) {
      const host::Json* content = object->if_contains("content");
      if (content && !content->is_null()) return *content;
    }
  }
  if (const host::Json* output = dict_state.if_contains("output"); output && output->is_string()) return *output;
  return std::nullopt;
}

std::optional<host::Json> BaseLangGraphAgent::_extract_output_from_list_state(const host::JsonArray& list_state) const {
  if (list_state.empty()) return std::nullopt;
  const host::Json& last = list_state.back();
  if (is_ai_message_value(last)) {
    const host::Json* content = last.as_object().if_contains("content");
    if (content && !content->is_null()) return *content;
    return std::nullopt;
  }
  if (last.is_string()) return last;
  return std::nullopt;
}

host::Json BaseLangGraphAgent::_extract_output_from_final_state(const host::Json& final_state_result) const {
  std::optional<host::Json> output;
  if (const auto* object = final_state_result.if_object())
    output = _extract_output_from_dict_state(*object);
  else if (final_state_result.is_string())
    output = final_state_result;
  else if (const auto* list = final_state_result.if_array())
    output = _extract_output_from_list_state(*list);
  return output ? std::move(*output) : host::Json(detail::NO_OUTPUT_TEXT);
}

}  // namespace tavren_agents::agent
