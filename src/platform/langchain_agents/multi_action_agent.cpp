#include "platform/langchain_agents/multi_action_agent.hpp"

#include "host/errors.hpp"

namespace langchain_agents {

AgentFinish BaseMultiActionAgent::return_stopped_response(std::string_view early_stopping_method,
                                                          const std::vector<AgentStep>&,
                                                          const host::JsonObject&) const {
  if (early_stopping_method == "force")
    return AgentFinish{host::JsonObject{{"output", "Agent stopped due to max iterations."}}, ""};
  throw host::ValueError("Got unsupported early_stopping_method `" + std::string(early_stopping_method) + "`");
}

}  // namespace langchain_agents
