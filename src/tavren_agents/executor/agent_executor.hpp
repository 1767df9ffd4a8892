// An LM invoker with tools in the agent-executor loop: a planning agent that turns the model's
// tool calls into actions, and an executor built from one configuration record.
//
//   ExecutorConfig config{"You are a helpful assistant.", invoker, {weather_tool}};
//   AgentExecutor executor(config);
//   host::JsonObject result = co_await executor.ainvoke(host::JsonObject{{"input", "Weather in Paris?"}});
//   result["output"]  // the model's last answer
//
// Asynchronous only: the blocking planning step and the blocking tool step refuse with
// host::NotImplementedError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_agents/agent_executor.hpp"
#include "platform/langchain_agents/multi_action_agent.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/schema.hpp"

namespace host {
class Logger;
}

namespace tavren_agents::executor {

using langchain_agents::AgentAction;
using langchain_agents::AgentFinish;
using langchain_agents::AgentPlan;
using langchain_agents::AgentStep;
using LangchainAgentExecutor = langchain_agents::AgentExecutor;

// The logger of this module (of the core library's logger manager).
host::Logger& agent_executor_logger();

// What an invoker gave back: its output, or any other value, which is taken as the final answer.
using InvokerResult = std::variant<tavren_inference::LMOutput, host::Json>;

class TavrenMultiActionAgent : public langchain_agents::BaseMultiActionAgent {
 public:
  // host::ValidationError for a null invoker or tool.
  TavrenMultiActionAgent(std::string instruction, tavren_inference::LMInvokerPtr invoker,
                         std::vector<langchain_core::ToolPtr> tools,
                         std::shared_ptr<tavren_core::EventEmitter> event_emitter = nullptr,
                         std::optional<std::vector<tavren_inference::Message>> prompt_memory = std::nullopt);

  std::string_view class_name() const noexcept override { return "TavrenMultiActionAgent"; }

  const std::string instruction;
  const tavren_inference::LMInvokerPtr invoker;
  const std::vector<langchain_core::ToolPtr> tools;
  const std::shared_ptr<tavren_core::EventEmitter> event_emitter;
  const std::vector<std::string> input_keys_arg{"input"};
  const std::vector<std::string> return_keys_arg{"output"};
  const std::optional<std::vector<tavren_inference::Message>> prompt_memory;

  std::vector<std::string> input_keys() const override { return input_keys_arg; }
  std::vector<std::string> return_values() const override { return return_keys_arg; }
  std::optional<std::vector<std::string>> get_allowed_tools() const override;

  // Refuses, after a warning: planning is asynchronous only.
  AgentPlan plan(std::vector<AgentStep> intermediate_steps, langchain_core::Callbacks callbacks,
                 host::JsonObject inputs) override;
  // One model call with the prompt of these steps; its tool calls become actions, an answer
  // without tool calls the finish.
  host::Task<AgentPlan> aplan(std::vector<AgentStep> intermediate_steps, langchain_core::Callbacks callbacks,
                              host::JsonObject inputs) override;
  // "force": {"output": "Agent stopped due to iteration limit or time limit."}; any other method
  // is host::ValueError.
  AgentFinish return_stopped_response(std::string_view early_stopping_method,
                                      const std::vector<AgentStep>& intermediate_steps,
                                      const host::JsonObject& inputs) const override;
  host::JsonObject tool_run_logging_kwargs() const override { return {}; }

  // System message, prompt memory, the user's "input", then per plan one assistant message with
  // its steps' tool calls and one user message with their results (each call under the id and
  // with the thought signature its action kept; a step of no model call under
  // "call_<tool>_<position>", fitted to the services' rules where a long tool name makes that too
  // long).
  std::vector<tavren_inference::Message> _create_prompt(const std::vector<AgentStep>& intermediate_steps,
                                                        const host::JsonObject& inputs) const;
  // The actions of these calls, each keeping its call (one event each when an emitter is set), or
  // nothing when there are no calls. A call without an id gets one (tool_call_ids.hpp).
  host::Task<std::optional<std::vector<AgentAction>>> _handle_tool_calls(
      std::vector<tavren_inference::ToolCall> tool_calls) const;
  host::Task<AgentPlan> _parse_response(InvokerResult response) const;
};

// The settings an AgentExecutor is built from. As an aggregate it cannot require its first three
// fields: an instruction or a tool list left out is empty, and a missing invoker is refused when
// an executor is built from it (the planning agent's host::ValidationError).
struct ExecutorConfig {
  std::string instruction;
  tavren_inference::LMInvokerPtr invoker;
  std::vector<langchain_core::ToolPtr> tools;
  std::optional<long long> max_iterations = 15;
  std::optional<double> max_execution_time;
  bool verbose = false;
  std::shared_ptr<tavren_core::EventEmitter> event_emitter;
  bool handle_parsing_errors = true;
  std::optional<std::vector<tavren_inference::Message>> prompt_memory;

  friend bool operator==(const ExecutorConfig&, const ExecutorConfig&) = default;
};

class AgentExecutor : public LangchainAgentExecutor {
 public:
  // `extra_settings` are further settings of the loop by name ("return_intermediate_steps",
  // "early_stopping_method", ...). One named like a setting the configuration gives is
  // host::TypeError; unknown or ill-typed ones are host::ValidationError.
  explicit AgentExecutor(const ExecutorConfig& config, const host::JsonObject& extra_settings = {});

  std::string_view class_name() const noexcept override { return "AgentExecutor"; }

  const std::shared_ptr<tavren_core::EventEmitter>& event_emitter() const noexcept { return _event_emitter; }

 protected:
  // Runs the action's tool between the two hooks and logs its response; an unknown tool name
  // gets the invalid-tool answer, without the hooks.
  host::Task<AgentStep> _aperform_agent_action(
      const langchain_agents::NameToToolMap& name_to_tool_map, const langchain_agents::ColorMapping& color_mapping,
      AgentAction agent_action, std::shared_ptr<langchain_core::AsyncCallbackManagerForChainRun> run_manager) override;
  // What the tool is given for this input; unchanged by default.
  virtual host::Task<host::Json> _preprocess_tool_input(host::Json tool_input);
  // What is recorded for this tool output; unchanged by default.
  virtual host::Task<host::Json> _postprocess_tool_output(host::Json tool_output);
  // Refuses, after a warning.
  AgentStep _perform_agent_action(const langchain_agents::NameToToolMap& name_to_tool_map,
                                  const langchain_agents::ColorMapping& color_mapping, AgentAction agent_action,
                                  std::shared_ptr<langchain_core::CallbackManagerForChainRun> run_manager) override;

 private:
  std::shared_ptr<tavren_core::EventEmitter> _event_emitter;
};

}  // namespace tavren_agents::executor
