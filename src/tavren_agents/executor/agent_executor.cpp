#include "tavren_agents/executor/agent_executor.hpp"

#include <algorithm>
#include <array>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "platform/langchain_agents/loop_tools.hpp"
#include "platform/tavren_core/logger_manager.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_agents::executor {

using host::Json;
using host::JsonObject;
using tavren_inference::LMOutput;
using tavren_inference::Message;
using tavren_inference::MessageContent;
using tavren_inference::MessageRole;
using tavren_inference::ToolCall;
using tavren_inference::ToolResult;

host::Logger& agent_executor_logger() {
  static const tavren_core::LoggerManager manager;
  static host::Logger& logger = manager.get_logger("tavren_agents.executor.agent_executor");
  return logger;
}

namespace {

// The key of an action's call record under which the reasoning of the answer that planned it
// travels (on the record of the answer's first call).
constexpr std::string_view kCallRecordReasoningKey = "reasoning";

std::string prompt_text(const std::vector<Message>& prompt) {
  host::JsonArray messages;
  for (const auto& message : prompt) messages.push_back(message.to_json());
  return host::to_json_text(messages);
}

std::string invoker_result_text(const InvokerResult& response) {
  if (const auto* output = std::get_if<LMOutput>(&response)) return host::to_json_text(output->to_json());
  return host::py_str(std::get<Json>(response));
}

}  // namespace

TavrenMultiActionAgent::TavrenMultiActionAgent(std::string instruction_, tavren_inference::LMInvokerPtr invoker_,
                                               std::vector<langchain_core::ToolPtr> tools_,
                                               std::shared_ptr<tavren_core::EventEmitter> event_emitter_,
                                               std::optional<std::vector<Message>> prompt_memory_)
    : instruction(std::move(instruction_)),
      invoker(std::move(invoker_)),
      tools(std::move(tools_)),
      event_emitter(std::move(event_emitter_)),
      prompt_memory(std::move(prompt_memory_)) {
  std::vector<std::string> errors;
  if (!invoker) errors.push_back("invoker: expected an LM invoker, got None");
  for (std::size_t i = 0; i < tools.size(); ++i)
    if (!tools[i]) errors.push_back("tools." + std::to_string(i) + ": expected a tool, got None");
  if (!errors.empty()) {
    std::string message = std::to_string(errors.size()) + " validation error(s) for TavrenMultiActionAgent";
    for (const auto& e : errors) message += "\n  " + e;
    throw host::ValidationError(message);
  }
}

std::optional<std::vector<std::string>> TavrenMultiActionAgent::get_allowed_tools() const {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& tool : tools) names.push_back(tool->name);
  return names;
}

AgentPlan TavrenMultiActionAgent::plan(std::vector<AgentStep>, langchain_core::Callbacks, JsonObject) {
  agent_executor_logger().warning(
      "TavrenMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead.");
  throw host::NotImplementedError("Synchronous planning is not implemented. Please use the 'aplan' method.");
}

host::Task<AgentPlan> TavrenMultiActionAgent::aplan(std::vector<AgentStep> intermediate_steps,
                                                    langchain_core::Callbacks, JsonObject inputs) {
  std::vector<Message> prompt = _create_prompt(intermediate_steps, inputs);
  host::Logger& logger = agent_executor_logger();
  if (logger.is_enabled_for(host::LogLevel::DEBUG))
    logger.debug("Prompt messages for TavrenMultiActionAgent aplan: " + prompt_text(prompt));
  JsonObject hyperparameters;
  LMOutput output = co_await invoker->invoke(std::move(prompt), event_emitter, std::move(hyperparameters));
  InvokerResult response(std::move(output));
  AgentPlan plan = co_await _parse_response(std::move(response));
  // The actions of this answer share a plan index of their own, so that the next prompt sends
  // their calls back as the one answer they were.
  if (auto* actions = std::get_if<std::vector<AgentAction>>(&plan)) {
    std::size_t index = 0;
    for (const AgentStep& step : intermediate_steps)
      if (step.action.plan_index) index = std::max(index, *step.action.plan_index + 1);
    for (AgentAction& action : *actions) action.plan_index = index;
  }
  co_return plan;
}

AgentFinish TavrenMultiActionAgent::return_stopped_response(std::string_view early_stopping_method,
                                                            const std::vector<AgentStep>&, const JsonObject&) const {
  if (early_stopping_method == "force") {
    constexpr std::string_view stopped = "Agent stopped due to iteration limit or time limit.";
    return AgentFinish{JsonObject{{"output", stopped}}, std::string(stopped) + "\n"};
  }
  throw host::ValueError("Got unsupported early_stopping_method `" + std::string(early_stopping_method) + "`");
}

std::vector<Message> TavrenMultiActionAgent::_create_prompt(const std::vector<AgentStep>& intermediate_steps,
                                                            const JsonObject& inputs) const {
  std::vector<Message> prompt;
  prompt.reserve(2 + (prompt_memory ? prompt_memory->size() : 0) + 2 * intermediate_steps.size());
  prompt.push_back(Message::of(MessageRole::SYSTEM, {MessageContent(instruction)}));
  if (prompt_memory) prompt.insert(prompt.end(), prompt_memory->begin(), prompt_memory->end());
  if (const Json* input = inputs.if_contains("input")) {
    // A text stays a text content; any other value travels as it is.
    MessageContent content = input->is_string() ? MessageContent(std::string(input->get_string())) : MessageContent(*input);
    prompt.push_back(Message::of(MessageRole::USER, {std::move(content)}));
  }
  // The steps of one plan are the parallel calls of one model answer: they go back as one assistant
  // message with all the calls and the answer's reasoning, and one user message with all the
  // results, each call with the signature the model gave it. Split into a message pair each, they
  // would lose it (only the first call of an answer carries one) and no longer match the answer the
  // model gave, which services that check tool turns refuse. Steps of no plan (a parsing error's)
  // are one pair each.
  for (std::size_t i = 0; i < intermediate_steps.size();) {
    const std::optional<std::size_t> plan = intermediate_steps[i].action.plan_index;
    std::vector<MessageContent> calls, results;
    std::vector<tavren_inference::Reasoning> reasoning;
    if (const JsonObject* record = intermediate_steps[i].action.tool_call.if_object())
      if (const Json* blocks = record->if_contains(kCallRecordReasoningKey)) reasoning = tavren_inference::reasoning_from_json(*blocks);
    do {
      const AgentStep& step = intermediate_steps[i];
      const JsonObject* record = step.action.tool_call.if_object();
      std::string id = record ? host::get_string(*record, "id") : std::string();
      JsonObject args = step.action.tool_input.is_object() ? step.action.tool_input.get_object()
                                                           : JsonObject{{"query", step.action.tool_input}};
      // A step that came from no call of the model (a parsing error's) is named by its tool and
      // position; a long tool name would make an id the services refuse: it is fitted, the same
      // each time.
      if (id.empty()) id = tavren_inference::fit_tool_call_id("call_" + step.action.tool + "_" + std::to_string(i));
      const std::string signature = record ? host::get_string(*record, "thought_signature") : std::string();
      calls.emplace_back(ToolCall{id, step.action.tool, std::move(args), std::move(signature)});
      results.emplace_back(ToolResult{std::move(id), step.observation});
      ++i;
    } while (plan && i < intermediate_steps.size() && intermediate_steps[i].action.plan_index == plan);
    prompt.push_back(Message::of(MessageRole::ASSISTANT, std::move(calls)));
    prompt.back().reasoning = std::move(reasoning);
    prompt.push_back(Message::of(MessageRole::USER, std::move(results)));
  }
  return prompt;
}

host::Task<std::optional<std::vector<AgentAction>>> TavrenMultiActionAgent::_handle_tool_calls(
    std::vector<ToolCall> tool_calls) const {
  if (tool_calls.empty()) co_return std::nullopt;
  std::vector<AgentAction> actions;
  actions.reserve(tool_calls.size());
  for (auto& call : tool_calls) {
    // The call goes back under the id the model gave it: a service pairs a result with its call by
    // that id, and Gemini's are its own. A call the model left unnamed gets one of the form the
    // invokers make up, never sent to a service that names no calls, and kept in the record so
    // that every later prompt sends the call under the same id.
    if (call.id.empty()) call.id = tavren_inference::new_tool_call_id();
    Json record(call.to_json());
    JsonObject args = std::move(call.args);
    std::string action_text =
        "Invoking: `" + call.name + "` with `" + host::py_repr(Json(args)) + "`\n";
    AgentAction action{call.name, Json(std::move(args)), "\n" + action_text + "\n"};
    // The call travels with its action: the next prompt sends it back with what the model
    // wants back with it (its thought signature).
    action.tool_call = std::move(record);
    actions.push_back(std::move(action));
    if (event_emitter) {
      Json value(action_text);
      co_await event_emitter->emit(tavren_core::EventType::DATA, tavren_core::EventLevel::INFO, std::move(value));
    }
  }
  co_return actions;
}

host::Task<AgentPlan> TavrenMultiActionAgent::_parse_response(InvokerResult response) const {
  host::Logger& logger = agent_executor_logger();
  if (logger.is_enabled_for(host::LogLevel::DEBUG))
    logger.debug("Response from LM Invoker in TavrenMultiActionAgent: " + invoker_result_text(response));
  auto* output = std::get_if<LMOutput>(&response);
  if (!output) {
    Json& value = std::get<Json>(response);
    std::string log = host::py_str(value);
    co_return AgentFinish{JsonObject{{"output", std::move(value)}}, std::move(log)};
  }
  std::optional<std::vector<AgentAction>> actions = co_await _handle_tool_calls(std::move(output->tool_calls));
  if (actions && !actions->empty()) {
    // The answer's reasoning rides on the record of its first call, and the next prompt sends it
    // back with the turn of the answer's calls.
    if (!output->reasoning.empty())
      if (JsonObject* record = actions->front().tool_call.if_object())
        record->insert_or_assign(kCallRecordReasoningKey, tavren_inference::reasoning_to_json(output->reasoning));
    co_return std::move(*actions);
  }
  co_return AgentFinish{JsonObject{{"output", output->response}}, output->response};
}

namespace {

// The loop settings an ExecutorConfig gives: named extra settings must not name them again.
constexpr std::array<std::string_view, 6> kOwnArguments = {"agent", "tools", "max_iterations", "max_execution_time",
                                                           "verbose", "handle_parsing_errors"};

langchain_agents::AgentExecutorSettings loop_settings(const ExecutorConfig& config, const JsonObject& extra) {
  for (std::string_view own : kOwnArguments)
    if (extra.contains(own))
      throw host::TypeError("AgentExecutor() got multiple values for keyword argument '" + std::string(own) + "'");
  langchain_agents::AgentExecutorSettings settings;
  settings.max_iterations = config.max_iterations;
  settings.max_execution_time = config.max_execution_time;
  settings.verbose = config.verbose;
  settings.handle_parsing_errors = config.handle_parsing_errors;
  settings.apply(extra);
  return settings;
}

}  // namespace

AgentExecutor::AgentExecutor(const ExecutorConfig& config, const JsonObject& extra_settings)
    : LangchainAgentExecutor(std::make_shared<TavrenMultiActionAgent>(config.instruction, config.invoker,
                                                                      std::vector<langchain_core::ToolPtr>(config.tools),
                                                                      config.event_emitter, config.prompt_memory),
                             config.tools, loop_settings(config, extra_settings)),
      _event_emitter(config.event_emitter) {}

host::Task<AgentStep> AgentExecutor::_aperform_agent_action(
    const langchain_agents::NameToToolMap& name_to_tool_map, const langchain_agents::ColorMapping& color_mapping,
    AgentAction agent_action, std::shared_ptr<langchain_core::AsyncCallbackManagerForChainRun> run_manager) {
  if (run_manager) {
    std::optional<std::string> color = "green";
    co_await run_manager->on_agent_action(agent_action, verbose(), color);
  }
  langchain_core::ToolRunOptions options;
  options.verbose = verbose();
  options.callbacks = run_manager ? run_manager->get_child() : nullptr;
  options.extra = _action_agent().tool_run_logging_kwargs();
  host::Logger& logger = agent_executor_logger();
  Json observation;
  if (langchain_core::ToolPtr tool = name_to_tool_map.find(agent_action.tool)) {
    if (tool->return_direct) options.extra["llm_prefix"] = "";
    if (auto it = color_mapping.find(agent_action.tool); it != color_mapping.end()) options.color = it->second;
    Json raw_input = agent_action.tool_input;
    Json tool_input = co_await _preprocess_tool_input(std::move(raw_input));
    langchain_core::ToolOutput output = co_await tool->arun(std::move(tool_input), std::move(options));
    observation = co_await _postprocess_tool_output(std::move(output.value()));
    logger.info("Tool " + agent_action.tool + " responded: " + host::py_str(observation));
  } else {
    JsonObject invalid_input = langchain_agents::invalid_tool_input(agent_action.tool, name_to_tool_map);
    auto invalid_tool = std::make_shared<langchain_agents::InvalidTool>();
    Json tool_input(std::move(invalid_input));
    langchain_core::ToolOutput output = co_await invalid_tool->arun(std::move(tool_input), std::move(options));
    observation = std::move(output.value());
    logger.warning("Invalid tool requested: " + agent_action.tool + ". Observation: " + host::py_str(observation));
  }
  co_return AgentStep{std::move(agent_action), std::move(observation)};
}

host::Task<Json> AgentExecutor::_preprocess_tool_input(Json tool_input) { co_return tool_input; }

host::Task<Json> AgentExecutor::_postprocess_tool_output(Json tool_output) { co_return tool_output; }

AgentStep AgentExecutor::_perform_agent_action(const langchain_agents::NameToToolMap&,
                                               const langchain_agents::ColorMapping&, AgentAction,
                                               std::shared_ptr<langchain_core::CallbackManagerForChainRun>) {
  agent_executor_logger().warning(
      "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. Use "
      "'_aperform_agent_action' instead.");
  throw host::NotImplementedError(
      "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' method.");
}

}  // namespace tavren_agents::executor
