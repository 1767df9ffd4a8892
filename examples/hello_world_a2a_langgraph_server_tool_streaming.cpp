// A time and weather agent whose one tool runs an inner agent and streams that agent's tool calls
// and results while it runs, served over A2A (default port 8003). The tool's time format is set
// for the agent ("%d-%m-%Y %H:%M:%S"); a request may override it in its metadata.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/langgraph_streaming_tool.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Serves an agent that answers time and weather questions through one streaming tool. main loads
// the environment file, fills in the card and passes build_agent to example_server_main, which
// makes the agent from there. build_agent creates the tool, adds its settings to the agent options
// and only then constructs the agent. The server name is shared by the card and the agent.
constexpr std::string_view SERVER_AGENT_NAME = "TimeWeatherAgentLangGraph";

constexpr std::string_view INSTRUCTION =
    "You are a helpful time and weather assistant.\n"
    "\n"
    "You can provide current time information and weather forecasts.\n"
    "\n"
    "You have access to a specialized LangGraph agent that can:\n"
    "- Get the current time and date in various formats\n"
    "- Provide weather information for specific cities (Jakarta, Singapore, Tokyo, London, New York)\n"
    "- Handle combined time and weather queries\n"
    "\n"
    "When given a task:\n"
    "1. Use the langgraph_streaming_tool to execute time and weather queries\n"
    "2. Be specific about what information is requested\n"
    "3. Provide clear, formatted responses about the time or weather information\n"
    "4. For weather queries, specify the city name clearly\n"
    "\n"
    "Always use the agent wrapper tool for time and weather requests. Format your responses clearly and "
    "professionally.";

std::shared_ptr<agent::BaseAgent> build_agent() {
  // A new tool object is made on each call of build_agent, so two agents built this way would not
  // share one.
  auto streaming_tool = std::make_shared<examples::tools::LangGraphStreamingTool>();
  agent::LangGraphReactAgentOptions options =
      frame::agent_options(std::string(SERVER_AGENT_NAME), std::string(INSTRUCTION), "openai/gpt-4.1", {streaming_tool});
  // The entry is keyed by the same tool name the instruction uses, so a rename has to be made in
  // both places. The format puts the day before the month and uses a 24-hour clock: half past two
  // in the afternoon ends in 14:30:00.
  options.tool_configs["langgraph_streaming_tool"] = host::JsonObject{{"time_format", "%d-%m-%Y %H:%M:%S"}};
  // The options are moved away here, so any further setting has to be made above this line.
  return frame::make_agent<agent::LangChainAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the environment: the inner agent's DEFAULT_MODEL may come from the file.
  frame::load_env_file_keeping_environment();
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description =
      "A time and weather agent that can provide current time information and weather data for specific cities";
  // These skills only describe the agent on its card. Editing them changes what callers read, not
  // the tool or the instruction that build_agent gives the agent, so the two have to be kept in
  // step by hand.
  card.skills = {
      frame::make_skill("time_queries", "Time Information", "Provides current time and date information in various formats.",
                        {"What time is it now?", "Get the current date and time", "Show me the time in ISO format",
                         "What's the current timestamp?"},
                        {"time", "date", "timestamp"}),
      frame::make_skill("weather_info", "Weather Information", "Provides weather information for specific cities.",
                        {"What's the weather in Jakarta?", "Weather in Tokyo and Singapore", "Check weather for New York",
                         "Get weather for London"},
                        {"weather", "city", "location"}),
      frame::make_skill("combined_queries", "Time and Weather Combined",
                        "Handles queries that combine both time and weather information.",
                        {"What time is it and what's the weather in Jakarta?", "Current time and weather in Tokyo",
                         "Tell me the time and weather for Singapore"},
                        {"time", "weather", "combined"})};
  card.tags = {"time", "weather", "assistant"};
  return frame::example_server_main(
      argc, argv,
      {"hello_world_a2a_langgraph_server_tool_streaming", "Runs the LangGraph Agent Wrapper A2A server.", 8003}, card,
      build_agent);
}
