// The Google ADK weather agent (model "gemini-2.0-flash", the get_weather function), served over
// A2A (default port 8002).
// (the tool headers first: they name the MCP SDK as mcp::, which inside tavren_agents would find
// tavren_agents::mcp once an agent header has declared it)
#include "examples/tools/adk_weather_tool.hpp"
#include "examples/tools/plain_operation.hpp"
//
#include "examples/frame/example_server.hpp"
#include "examples/frame/weather_agents.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

constexpr std::string_view SERVER_AGENT_NAME = "GoogleADKWeatherAgent";

std::shared_ptr<agent::BaseAgent> build_agent() {
  agent::GoogleADKAgentOptions options;
  options.model = "gemini-2.0-flash";
  options.name = SERVER_AGENT_NAME;
  options.description = "A weather agent that provides weather information for cities.";
  options.instruction = frame::WEATHER_INSTRUCTION;
  options.tools = {examples::tools::to_adk_function(examples::tools::get_weather_operation())};
  return std::make_shared<agent::GoogleADKAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const frame::CardSpec card = frame::weather_card_spec(
      std::string(SERVER_AGENT_NAME), "A weather agent based on Google ADK that provides weather information for cities.");
  return frame::example_server_main(
      argc, argv, {"hello_world_a2a_google_adk_server", "Runs the Google ADK Weather A2A server.", 8002}, card, build_agent);
}
