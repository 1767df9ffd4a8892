#include "tavren_agents/agent/agent_executor_mapping.hpp"

#include "host/errors.hpp"
#include "host/pyformat.hpp"

// ---- executor headers: one include per executor below
// ---- end of executor headers

namespace tavren_agents::agent {

const std::vector<AgentExecutorEntry>& AGENT_EXECUTOR_MAPPING() {
  static const std::vector<AgentExecutorEntry> table = {
      // ---- executor entries, in this order: "LangGraphReactAgent", "LangGraphAgent",
      // "LangChainAgent", "GoogleADKAgent", "LangflowAgent"
      // ---- end of executor entries
  };
  return table;
}

const AgentExecutorFactory& agent_executor_factory(std::string_view class_name) {
  for (const auto& entry : AGENT_EXECUTOR_MAPPING()) {
    if (entry.class_name == class_name) return entry.factory;
  }
  throw host::KeyError("No A2A executor serves agents of class '" + std::string(class_name) + "'");
}

}  // namespace tavren_agents::agent
