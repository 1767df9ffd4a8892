// Alias for LangGraphReactAgent: the same agent under a class name of its own, so that what is
// looked up by class name (the A2A executor table, say) finds it as "LangGraphAgent".
#pragma once

#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::agent {

class LangGraphAgent : public LangGraphReactAgent {
 public:
  static constexpr std::string_view DESCRIPTION = "Alias for LangGraphReactAgent.";
  std::string_view class_name() const noexcept override { return "LangGraphAgent"; }

 protected:
  friend class BaseLangGraphAgent;
  using LangGraphReactAgent::LangGraphReactAgent;
};

}  // namespace tavren_agents::agent
