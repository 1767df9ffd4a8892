// The ADK adapter package.
#pragma once

#include "tavren_agents/mcp/client/google_adk/client.hpp"
