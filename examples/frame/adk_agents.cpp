#include "examples/frame/adk_agents.hpp"

#include <cstdlib>
#include <mutex>

#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::examples::frame {

namespace {

bool environment_has(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::shared_ptr<agent::GoogleADKAgent> adk_client_agent(std::string name, std::string instruction, int max_iterations) {
  warn_when_no_google_key();
  agent::GoogleADKAgentOptions options;
  options.name = std::move(name);
  options.instruction = std::move(instruction);
  options.model = "gemini-2.0-flash";
  options.max_iterations = max_iterations;
  return std::make_shared<agent::GoogleADKAgent>(std::move(options));
}

void warn_when_no_google_key() {
  static std::once_flag warned;
  std::call_once(warned, [] {
    if (environment_has("GOOGLE_API_KEY") || environment_has("GEMINI_API_KEY") ||
        environment_has("GOOGLE_APPLICATION_CREDENTIALS"))
      return;
    utils::LoggerManager::instance()
        .get_logger("tavren_agents.examples.google_adk")
        .warning("Environment variable 'GOOGLE_API_KEY' (or 'GEMINI_API_KEY') not found for google.");
  });
}

}  // namespace tavren_agents::examples::frame
