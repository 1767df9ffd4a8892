// The weather agent on a model id (an LM invoker built by the agent), served over A2A (default
// port 8001). Point it at any OpenAI-compatible server with OPENAI_BASE_URL.
#include "tavren_agents/agent/langchain_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_server.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace {

using namespace tavren_agents;

constexpr std::string_view SERVER_AGENT_NAME = "WeatherAgentLangChain";

std::shared_ptr<agent::BaseAgent> build_agent() {
  agent::LangGraphReactAgentOptions options;
  options.name = SERVER_AGENT_NAME;
  options.instruction =
      "You are a weather agent that provides weather information for cities.\n"
      "        Always use the weather_tool for looking up weather data. Format your responses clearly and "
      "professionally.";
  options.model.value = std::string("openai/gpt-4o");
  options.tools = {examples::tools::weather_tool()};
  return agent::BaseLangGraphAgent::create<agent::LangChainAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  host::Logger& logger = utils::LoggerManager::instance().get_logger(
      "tavren_agents.examples.hello_world_a2a_langgraph_server_lm_invoker");
  int exit_code = 0;
  auto command_line = examples::frame::parse_server_command_line(argc, argv,
                                                                 "hello_world_a2a_langgraph_server_lm_invoker",
                                                                 "Runs the LangChain Weather A2A server.", 8001, exit_code);
  if (!command_line) return exit_code;
  examples::frame::CardSpec card =
      examples::frame::weather_card_spec(std::string(SERVER_AGENT_NAME), "A weather agent that provides weather information for cities");
  return examples::frame::run_example_server(logger, card, *command_line, build_agent);
}
