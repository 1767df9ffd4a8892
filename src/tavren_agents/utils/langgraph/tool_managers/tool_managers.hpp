// The tool managers: BaseLangGraphToolManager, A2AToolManager and DelegationToolManager
// (namespace tavren_agents::utils::langgraph::tool_managers).
#pragma once

#include "tavren_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
