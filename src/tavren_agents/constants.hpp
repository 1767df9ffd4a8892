// Package-wide constants.
#pragma once

#include <string>

namespace tavren_agents::constants {

// The absolute path of the package's own top directory.
extern const std::string BASE_DIR;
inline constexpr int DEFAULT_AGENT_TIMEOUT = 120;
inline constexpr int LAST_N_CHATS = 10;
inline constexpr int MAX_MEMORY_TOKENS = 32000;
// Characters of the user's and the agent's text shown in a memory-save log message.
inline constexpr int TEXT_PREVIEW_LENGTH = 50;

}  // namespace tavren_agents::constants
