// What the memory backends and the agents that use them share: the names of the optional memory
// operations, and the memory defaults.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavren_agents::memory {

// Names of the operations a memory may offer beyond BaseMemory; probe with BaseMemory::has_method.
struct MemoryMethod {
  static constexpr std::string_view SEARCH = "search";
  static constexpr std::string_view SAVE_INTERACTION = "save_interaction";
  static constexpr std::string_view FORMAT_HITS = "format_hits";
};

struct MemoryDefaults {
  static constexpr std::int64_t MAX_ITEMS = 8;           // hits rendered into the memory block
  static constexpr std::int64_t RETRIEVAL_LIMIT = 5;     // memories retrieved per search
  static constexpr std::int64_t MAX_CHARS = 1500;        // characters kept of each saved text
  static constexpr std::int64_t LOG_PREVIEW_LENGTH = 100;
  static constexpr std::string_view AGENT_ID_PREFIX = "agent-";
  static constexpr std::string_view MEMORY_TAG_OPEN = "<RELEVANT_MEMORY>";
  static constexpr std::string_view MEMORY_TAG_CLOSE = "</RELEVANT_MEMORY>";
  static constexpr std::string_view DEFAULT_USER_ID = "default";
};

}  // namespace tavren_agents::memory
