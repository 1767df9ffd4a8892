// The A2A server package: the executors that serve agents over A2A (namespace
// tavren_agents::a2a::server): the LangGraph and the Google ADK executor. The Langflow executor is
// not part of it: include tavren_agents/a2a/server/langflow_executor.hpp itself.
#pragma once

#include "tavren_agents/a2a/server/google_adk_executor.hpp"
#include "tavren_agents/a2a/server/langgraph_executor.hpp"
