// The LangChain adapter package.
#pragma once

#include "tavren_agents/mcp/client/langchain/client.hpp"
