// The Google ADK agents of the example programs.
#pragma once

#include <memory>
#include <string>

#include "tavren_agents/agent/google_adk_agent.hpp"

namespace tavren_agents::examples::frame {

// A GoogleADKAgent on "gemini-2.0-flash" without tools, as the ADK example clients build it.
std::shared_ptr<agent::GoogleADKAgent> adk_client_agent(std::string name, std::string instruction, int max_iterations);

// The one-line instruction of the ADK assistants.
inline constexpr std::string_view ADK_ASSISTANT_INSTRUCTION =
    "You are a helpful assistant that can help with various tasks by delegating to specialized agents.";

}  // namespace tavren_agents::examples::frame
