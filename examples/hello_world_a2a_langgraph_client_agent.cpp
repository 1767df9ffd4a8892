// A local assistant that has the weather agent on port 8001 as a tool answers one question.
#include "tavren_agents/agent/langgraph_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_client.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

using namespace tavren_agents;

int main() {
  host::Logger& logger =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.hello_world_a2a_langgraph_client_agent");
  return examples::frame::run_example_client([&] {
    auto assistant = examples::frame::make_chat_model_assistant();
    assistant->register_a2a_agents(examples::frame::discover_local_agents(8001));

    const std::string query(examples::frame::WEATHER_QUESTION);
    logger.info("Processing Query: {}", query);
    host::Json result = assistant->run(query);
    const host::Json* output = result.is_object() ? result.as_object().if_contains("output") : nullptr;
    logger.info("Assistant Agent Response: {}", output ? host::py_str(*output) : std::string("None"));
  });
}
