// The base of an agent that may ask for several tool runs at once: each planning step gives a
// list of actions (all of them are run) or a finish (the run ends with its values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/agents.hpp"
#include "platform/langchain_core/chain_callbacks.hpp"

namespace langchain_agents {

using langchain_core::AgentAction;
using langchain_core::AgentFinish;
using langchain_core::AgentStep;

// What a planning step answers.
using AgentPlan = std::variant<std::vector<AgentAction>, AgentFinish>;

class BaseMultiActionAgent {
 public:
  virtual ~BaseMultiActionAgent() = default;
  virtual std::string_view class_name() const noexcept { return "BaseMultiActionAgent"; }

  // The names of the inputs a run must be given.
  virtual std::vector<std::string> input_keys() const = 0;
  // The names of the values a finish carries; the first names a direct tool return.
  virtual std::vector<std::string> return_values() const { return {"output"}; }
  // The tool names the agent may ask for, or nothing when it does not restrict them.
  virtual std::optional<std::vector<std::string>> get_allowed_tools() const { return std::nullopt; }

  // One planning step, given the steps taken so far (oldest first) and the run's inputs.
  virtual AgentPlan plan(std::vector<AgentStep> intermediate_steps, langchain_core::Callbacks callbacks,
                         host::JsonObject inputs) = 0;
  virtual host::Task<AgentPlan> aplan(std::vector<AgentStep> intermediate_steps,
                                      langchain_core::Callbacks callbacks, host::JsonObject inputs) = 0;

  // The answer when the loop stops the agent at a limit. "force" gives a fixed finish; any other
  // method is host::ValueError.
  virtual AgentFinish return_stopped_response(std::string_view early_stopping_method,
                                              const std::vector<AgentStep>& intermediate_steps,
                                              const host::JsonObject& inputs) const;
  // Further settings for each tool run ("llm_prefix", ...).
  virtual host::JsonObject tool_run_logging_kwargs() const { return {}; }
};

}  // namespace langchain_agents
