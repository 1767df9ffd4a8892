/*
 * Picks the A2A executor for an agent by looking its class name up in a static table. Each entry
 * pairs a name with a small factory that takes the agent by shared pointer and hands it on to a
 * new executor. Three of the five names share the LangGraph factory, so a new agent kind needs an
 * entry here but not always a new executor.
 */
#include "tavren_agents/agent/agent_executor_mapping.hpp"

#include "host/errors.hpp"
#include "host/pyformat.hpp"

// ---- executor headers: one include per executor below
#include "tavren_agents/a2a/server/google_adk_executor.hpp"
#include "tavren_agents/a2a/server/langgraph_executor.hpp"
#include "tavren_agents/a2a/server/langflow_executor.hpp"
// ---- end of executor headers

namespace tavren_agents::agent {

namespace {
std::shared_ptr<::a2a::AgentExecutor> langgraph_executor(std::shared_ptr<BaseAgent> agent) {
  return std::make_shared<a2a::server::LangGraphA2AExecutor>(std::move(agent));
}
std::shared_ptr<::a2a::AgentExecutor> google_adk_executor(std::shared_ptr<BaseAgent> agent) {
  return std::make_shared<a2a::server::GoogleADKExecutor>(std::move(agent));
}
std::shared_ptr<::a2a::AgentExecutor> langflow_executor(std::shared_ptr<BaseAgent> agent) {
  return std::make_shared<a2a::server::LangflowA2AExecutor>(std::move(agent));
}
}  // namespace

const std::vector<AgentExecutorEntry>& AGENT_EXECUTOR_MAPPING() {
  static const std::vector<AgentExecutorEntry> table = {
      // ---- executor entries, in this order: "LangGraphReactAgent", "LangGraphAgent",
      // "LangChainAgent", "GoogleADKAgent", "LangflowAgent"
      {"LangGraphReactAgent", langgraph_executor},
      {"LangGraphAgent", langgraph_executor},
      {"LangChainAgent", langgraph_executor},
      {"GoogleADKAgent", google_adk_executor},
      {"LangflowAgent", langflow_executor},
      // ---- end of executor entries
  };
  return table;
}

// The returned reference points into the static table, so it stays valid after the call. Names are
// compared whole and case-sensitively, and the first match wins.
const AgentExecutorFactory& agent_executor_factory(std::string_view class_name) {
  for (const auto& entry : AGENT_EXECUTOR_MAPPING()) {
    if (entry.class_name == class_name) return entry.factory;
  }
  throw host::KeyError(std::string(class_name));
}

}  // namespace tavren_agents::agent
