// The tools node's record of the calls it is running, by the thread id of their run.
#include <string>
#include <string_view>
#include <vector>

#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"

namespace tavren_agents::agent {

std::vector<std::string> LangGraphReactAgent::running_tool_calls(std::string_view thread_id) const {
  return running_calls_->of_thread(thread_id);
}

RunningToolCalls::Call LangGraphReactAgent::count_running_call(const langchain_core::RunnableConfig& config,
                                                               const host::JsonObject& tool_call) const {
  // Read quietly: a run without a thread id is told of that where its thread id is used.
  std::string thread_id;
  if (const host::JsonObject* configurable = config.configurable())
    if (const host::Json* value = configurable->if_contains(_effective_thread_id_key()))
      thread_id = react_internal::text_form(*value);
  return RunningToolCalls::Call(running_calls_, std::move(thread_id), react_internal::tool_call_name(tool_call));
}

}  // namespace tavren_agents::agent
