// The weather agent on a chat model, served over A2A (default port 8001).
#include "tavren_agents/agent/langgraph_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_server.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "platform/langchain_openai/chat_openai.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace {

using namespace tavren_agents;

constexpr std::string_view SERVER_AGENT_NAME = "WeatherAgent";

std::shared_ptr<agent::BaseAgent> build_agent() {
  langchain_openai::ChatOpenAI::Options model_options;
  model_options.model = "gpt-4.1";
  model_options.temperature = 0;
  model_options.streaming = true;
  agent::LangGraphReactAgentOptions options;
  options.name = SERVER_AGENT_NAME;
  options.instruction =
      "You are a weather agent that provides weather information for cities. Always use the weather_tool for "
      "looking up weather data. Format your responses clearly and professionally.";
  options.model.value = langchain_core::ChatModelPtr(std::make_shared<langchain_openai::ChatOpenAI>(model_options));
  options.tools = {examples::tools::weather_tool()};
  return agent::BaseLangGraphAgent::create<agent::LangGraphAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  host::Logger& logger =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.hello_world_a2a_langgraph_server");
  int exit_code = 0;
  auto command_line = examples::frame::parse_server_command_line(
      argc, argv, "hello_world_a2a_langgraph_server", "Runs the LangGraph Weather A2A server.", 8001, exit_code);
  if (!command_line) return exit_code;
  examples::frame::CardSpec card =
      examples::frame::weather_card_spec(std::string(SERVER_AGENT_NAME), "A weather agent that provides weather information for cities.");
  return examples::frame::run_example_server(logger, card, *command_line, build_agent);
}
