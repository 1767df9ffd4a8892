// Which A2A executor serves an agent, by the agent's exact class name. Base classes are not
// consulted: a class derived from a listed one under another name has no entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/a2a/agent_executor.hpp"

namespace tavren_agents::agent {

class BaseAgent;

// Builds the executor for `agent`; raises host::TypeError when the agent is of another kind.
using AgentExecutorFactory = std::function<std::shared_ptr<::a2a::AgentExecutor>(std::shared_ptr<BaseAgent> agent)>;

struct AgentExecutorEntry {
  std::string class_name;
  AgentExecutorFactory factory;
};

// The table, in its fixed order; built on first use and never changed.
const std::vector<AgentExecutorEntry>& AGENT_EXECUTOR_MAPPING();

// The factory for `class_name`; host::KeyError whose text is the class name when it has none.
const AgentExecutorFactory& agent_executor_factory(std::string_view class_name);

}  // namespace tavren_agents::agent
