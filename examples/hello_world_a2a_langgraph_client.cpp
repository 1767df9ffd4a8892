// Asks the weather agent on port 8001 one question directly and logs the whole result.
#include "tavren_agents/agent/langgraph_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_client.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

using namespace tavren_agents;

int main() {
  host::Logger& logger =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.hello_world_a2a_langgraph_client");
  return examples::frame::run_example_client([&] {
    auto assistant = examples::frame::make_chat_model_assistant();
    std::vector<::a2a::AgentCard> cards = examples::frame::discover_local_agents(8001);

    const std::string query(examples::frame::WEATHER_QUESTION);
    logger.info("Processing Query: {}", query);
    host::JsonObject response = assistant->send_to_agent(examples::frame::first_card(cards), host::Json(query));
    host::PyJsonOptions pretty;
    pretty.indent = 4;
    logger.info("Raw response: \n\n{}", host::py_json_dumps(response, pretty));
    const host::Json* content = response.if_contains("content");
    logger.info("Agent Response: {}", content ? host::py_str(*content) : std::string("None"));
  });
}
