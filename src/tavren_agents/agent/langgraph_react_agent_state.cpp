#include "tavren_agents/agent/langgraph_react_agent_state.hpp"

#include "tavren_agents/utils/reference_helper.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"

namespace tavren_agents::agent {

langgraph::StateSchema react_agent_state_schema() {
  langgraph::StateSchema schema("ReactAgentState");
  schema.channel("messages", langgraph::add_messages)
      .managed("is_last_step", langgraph::IsLastStep)
      .managed("remaining_steps", langgraph::RemainingSteps)
      .object_channel("event_emitter")
      .channel("artifacts")
      .channel("references", langgraph::Reducer::binary([](const host::Json& left, const host::Json& right) {
                 return host::Json(utils::add_references_chunks(left, right));
               }))
      .channel("metadata")
      .object_channel(std::string(TOOL_OUTPUT_MANAGER_KEY))
      .channel(std::string(utils::TOTAL_USAGE_KEY), utils::add_usage_metadata);
  return schema;
}

}  // namespace tavren_agents::agent
