// Asks the weather agent on port 8001 one question directly and logs the whole result.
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
  host::Logger& logger = frame::example_logger("hello_world_a2a_langgraph_client");
  return frame::run_example_program([&] {
    auto assistant = frame::make_chat_model_assistant();
    std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8001);

    const std::string query(frame::WEATHER_QUESTION);
    logger.info("Processing Query: {}", query);
    host::JsonObject response = assistant->send_to_agent(frame::first_card(cards), host::Json(query));
    host::PyJsonOptions pretty;
    pretty.indent = 4;
    logger.info("Raw response: \n\n{}", host::py_json_dumps(response, pretty));
    logger.info("Agent Response: {}", frame::entry_text(response, "content", "None"));
  });
}
