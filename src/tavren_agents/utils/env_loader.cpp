#include "tavren_agents/utils/env_loader.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "tavren_agents/utils/dotenv.hpp"

#include <filesystem>

namespace tavren_agents::utils {
namespace {

host::Logger& env_loader_logger() {
  static host::Logger& instance = host::get_logger("tavren_agents.utils.env_loader");
  return instance;
}

}  // namespace

void load_local_env(bool override) {
  try {
    const auto loader = dotenv_loader();
    if (!loader) throw host::ImportError("no .env loader is available");
    const auto path = loader->find_dotenv(std::filesystem::current_path());
    loader->load_dotenv(path, override);
    // Written also when no file was found, then with an empty path.
    env_loader_logger().debug("Successfully loaded .env from {}", path.string());
  } catch (const std::exception& error) {
    env_loader_logger().warning("Could not load .env file: {}", error.what());
  }
}

}  // namespace tavren_agents::utils
