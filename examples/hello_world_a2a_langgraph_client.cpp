// Asks the weather agent on port 8001 one question directly and logs the whole result.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  host::Logger& logger = frame::example_logger("hello_world_a2a_langgraph_client");
  return frame::run_example_program([&] { frame::log_direct_answer(logger, *frame::make_chat_model_assistant(), 8001); });
}
