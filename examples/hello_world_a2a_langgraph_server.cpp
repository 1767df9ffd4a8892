// The weather agent on a chat model, served over A2A (default port 8001).
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/langchain_weather_tool.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Builds a weather agent from a chat model at temperature 0 and a single weather tool, and serves
// it. main prepares the command description and the card, then passes build_agent on uncalled, so
// the agent is made inside example_server_main. The name constant goes to both the agent and its
// card, which keeps the advertised name and the agent's own name the same.
constexpr std::string_view SERVER_AGENT_NAME = "WeatherAgent";

std::shared_ptr<agent::BaseAgent> build_agent() {
  langchain_core::ChatModelPtr model = frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true});
  return frame::make_agent<agent::LangGraphAgent>(
      std::string(SERVER_AGENT_NAME),
      "You are a weather agent that provides weather information for cities. Always use the weather_tool for "
      "looking up weather data. Format your responses clearly and professionally.",
      model, {examples::tools::weather_tool()});
}

}  // namespace

int main(int argc, char** argv) {
  const frame::ServerCommand command{"hello_world_a2a_langgraph_server", "Runs the LangGraph Weather A2A server.", 8001};
  const frame::CardSpec card = frame::weather_card_spec(std::string(SERVER_AGENT_NAME),
                                                        "A weather agent that provides weather information for cities.");
  return frame::example_server_main(argc, argv, command, card, build_agent);
}
