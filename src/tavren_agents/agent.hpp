// The agent package: AgentInterface, BaseAgent, BaseLangGraphAgent, LangGraphReactAgent,
// GoogleADKAgent, LangGraphAgent, LangChainAgent and LangflowAgent
// (namespace tavren_agents::agent).
#pragma once

#include "tavren_agents/agent/agent_interface.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"
