// The shared type names of the agent framework under one include.
#pragma once

#include "tavren_agents/types/a2a_events.hpp"
#include "tavren_agents/types/agent_protocol.hpp"
#include "tavren_agents/types/chat_message.hpp"
