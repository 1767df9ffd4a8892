// The agent loop: asks a multi-action agent for its next step, runs the tools of every action it
// plans (the actions of one step at the same time), hands the results back, and ends with the
// agent's finish or, at the iteration or time limit, with the agent's stopped response.
//
//   AgentExecutor executor(agent, tools, settings);
//   host::JsonObject result = co_await executor.ainvoke(host::JsonObject{{"input", "hello"}});
//   // {"input": "hello", "output": "..."}
//
// The blocking invoke() runs the agent's blocking plan() and the blocking tool step.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_agents/multi_action_agent.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/chain_callbacks.hpp"

namespace langchain_agents {

// The loop's settings. Named settings (from_settings) use the field names as keys.
struct AgentExecutorSettings {
  std::optional<long long> max_iterations = 15;   // nothing: no iteration limit
  std::optional<double> max_execution_time;       // seconds for the whole run; nothing: no limit
  bool verbose = false;
  bool handle_parsing_errors = false;   // hand an unreadable model answer back to the model
  bool return_intermediate_steps = false;
  std::string early_stopping_method = "force";
  long long trim_intermediate_steps = -1;         // > 0: the agent sees only the last N steps
  // Handlers of every run, beside those a run is given.
  langchain_core::ChainCallbackHandlers callbacks;

  // Sets the named fields of `settings`; host::ValidationError lists every unknown name and every
  // value of the wrong type, and nothing is set then.
  void apply(const host::JsonObject& settings);
};

// The tools by name, in the order they were given (a repeated name keeps its first place and its
// last tool).
class NameToToolMap {
 public:
  NameToToolMap() = default;
  explicit NameToToolMap(const std::vector<langchain_core::ToolPtr>& tools);
  void insert(const std::string& name, langchain_core::ToolPtr tool);
  // The tool of `name`, or null.
  langchain_core::ToolPtr find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, langchain_core::ToolPtr>> entries_;
};

// The invalid-tool's input for a requested name that has no tool in the map.
host::JsonObject invalid_tool_input(std::string_view requested_tool_name, const NameToToolMap& name_to_tool_map);

// Tool name -> colour name for verbose output.
using ColorMapping = std::map<std::string, std::string, std::less<>>;
// Colours in turn over `names`, leaving out `excluded`.
ColorMapping get_color_mapping(const std::vector<std::string>& names, const std::vector<std::string>& excluded = {});

class AgentExecutor {
 public:
  // host::ValidationError for a null agent or tool, for tools other than those the agent allows,
  // and for tools that return directly (a multi-action agent cannot take them).
  AgentExecutor(std::shared_ptr<BaseMultiActionAgent> agent, std::vector<langchain_core::ToolPtr> tools,
                AgentExecutorSettings settings);
  virtual ~AgentExecutor() = default;
  AgentExecutor(const AgentExecutor&) = delete;
  AgentExecutor& operator=(const AgentExecutor&) = delete;

  virtual std::string_view class_name() const noexcept { return "AgentExecutor"; }

  const std::shared_ptr<BaseMultiActionAgent>& agent() const noexcept { return agent_; }
  const std::vector<langchain_core::ToolPtr>& tools() const noexcept { return tools_; }
  const AgentExecutorSettings& settings() const noexcept { return settings_; }
  bool verbose() const noexcept { return settings_.verbose; }
  std::vector<std::string> input_keys() const;
  std::vector<std::string> output_keys() const;

  // A run: `input` is a map of the inputs, or one value for an agent with one input key. The
  // result holds the inputs and the finish's values ("intermediate_steps" too when asked for).
  host::Task<host::JsonObject> ainvoke(host::Json input);
  host::Task<host::JsonObject> ainvoke(host::Json input, langchain_core::ChainCallbackHandlers callbacks);
  host::JsonObject invoke(host::Json input);

 protected:
  BaseMultiActionAgent& _action_agent() const noexcept { return *agent_; }

  // One action's tool run.
  virtual host::Task<AgentStep> _aperform_agent_action(
      const NameToToolMap& name_to_tool_map, const ColorMapping& color_mapping, AgentAction agent_action,
      std::shared_ptr<langchain_core::AsyncCallbackManagerForChainRun> run_manager);
  virtual AgentStep _perform_agent_action(const NameToToolMap& name_to_tool_map, const ColorMapping& color_mapping,
                                          AgentAction agent_action,
                                          std::shared_ptr<langchain_core::CallbackManagerForChainRun> run_manager);

 private:
  struct Run;
  host::JsonObject prepare_inputs(host::Json input) const;
  std::vector<AgentStep> steps_for_agent(const std::vector<AgentStep>& steps) const;
  std::variant<std::vector<AgentStep>, AgentFinish> parsing_error_step(const langchain_core::OutputParserException& e) const;
  host::Task<std::variant<std::vector<AgentStep>, AgentFinish>> atake_next_step(Run& run);
  host::Task<host::JsonObject> aloop(Run& run);
  host::Task<host::JsonObject> areturn(Run& run, AgentFinish finish);
  host::JsonObject finish_output(const Run& run, AgentFinish finish) const;

  std::shared_ptr<BaseMultiActionAgent> agent_;
  std::vector<langchain_core::ToolPtr> tools_;
  AgentExecutorSettings settings_;
};

}  // namespace langchain_agents
