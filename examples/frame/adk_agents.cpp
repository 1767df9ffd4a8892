#include "examples/frame/adk_agents.hpp"

namespace tavren_agents::examples::frame {

std::shared_ptr<agent::GoogleADKAgent> adk_client_agent(std::string name, std::string instruction, int max_iterations) {
  agent::GoogleADKAgentOptions options;
  options.name = std::move(name);
  options.instruction = std::move(instruction);
  options.model = "gemini-2.0-flash";
  options.max_iterations = max_iterations;
  return std::make_shared<agent::GoogleADKAgent>(std::move(options));
}

}  // namespace tavren_agents::examples::frame
