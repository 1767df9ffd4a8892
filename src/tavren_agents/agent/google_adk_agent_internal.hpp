// Shared by the source files of the Google ADK agent.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/logging.hpp"

namespace tavren_agents::agent::detail {

// The logger "tavren_agents.agent.google_adk_agent".
host::Logger& google_adk_agent_logger();

// A keyword option as text: absent, null and empty give none.
std::optional<std::string> adk_text_option(const host::JsonObject& kwargs, std::string_view key);

}  // namespace tavren_agents::agent::detail
