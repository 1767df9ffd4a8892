// A local Google ADK assistant registers the weather server on port 8002 as a tool, answers the
// weather question itself and logs its answer.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8002.)
#include "examples/frame/adk_agents.hpp"
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  host::Logger& logger = frame::example_logger("hello_world_a2a_google_adk_client_agent");
  return frame::run_example_program([&] {
    auto assistant =
        frame::adk_client_agent("GoogleAssistantAgent", std::string(frame::ADK_ASSISTANT_INSTRUCTION), /*max_iterations=*/5);
    frame::log_agent_answer(logger, *assistant, 8002);
  });
}
