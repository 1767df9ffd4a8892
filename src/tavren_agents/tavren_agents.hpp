// The package root. It defines only the package's description; include the modules themselves.
#pragma once

#include <string_view>

namespace tavren_agents {

inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Build LLM agents, run them, connect them to tools, MCP servers, other agents and a "
    "conversation memory, and serve them over the A2A protocol.";

}  // namespace tavren_agents
