#include "tavren_agents/constants.hpp"

#include <filesystem>

namespace tavren_agents::constants {

// The folder of this file. The build names it in whole; without that, it is worked out from
// __FILE__, made absolute when the program starts.
#ifdef TAVREN_AGENTS_SOURCE_DIR
const std::string BASE_DIR = std::filesystem::path(TAVREN_AGENTS_SOURCE_DIR).lexically_normal().string();
#else
const std::string BASE_DIR = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path().string();
#endif

}  // namespace tavren_agents::constants
