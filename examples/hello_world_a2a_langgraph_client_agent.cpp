// A local assistant that has the weather agent on port 8001 as a tool answers one question.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"

using namespace tavren_agents;
namespace frame = examples::frame;

int main() {
  host::Logger& logger = frame::example_logger("hello_world_a2a_langgraph_client_agent");
  return frame::run_example_program([&] {
    auto assistant = frame::make_chat_model_assistant();
    assistant->register_a2a_agents(frame::discover_local_agents(8001));

    const std::string query(frame::WEATHER_QUESTION);
    logger.info("Processing Query: {}", query);
    host::Json result = assistant->run(query);
    logger.info("Assistant Agent Response: {}", frame::output_text(result));
  });
}
