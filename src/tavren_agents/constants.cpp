#include "tavren_agents/constants.hpp"

#include <filesystem>

namespace tavren_agents::constants {

// Worked out from this file's location, made absolute when the program starts.
const std::string BASE_DIR = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path().string();

}  // namespace tavren_agents::constants
