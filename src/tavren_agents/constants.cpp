#include "tavren_agents/constants.hpp"

#include <filesystem>

namespace tavren_agents::constants {

// The build passes this file's absolute path: a compiler cache that hashes paths relative to the
// tree compiles with a relative __FILE__, which absolute() would resolve against the working
// directory of the program instead.
#ifndef TAVREN_AGENTS_CONSTANTS_FILE
#define TAVREN_AGENTS_CONSTANTS_FILE __FILE__
#endif

// Worked out from this file's location, made absolute when the program starts.
const std::string BASE_DIR =
    std::filesystem::absolute(std::filesystem::path(TAVREN_AGENTS_CONSTANTS_FILE)).parent_path().string();

}  // namespace tavren_agents::constants
