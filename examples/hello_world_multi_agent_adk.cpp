// A Google ADK coordinator with a weather and a math specialist as ADK sub-agents, to which the
// ADK runtime hands each question. (Its blocking calls need no re-entrant event loops here: a
// blocking run inside a running loop already runs on a worker thread of its own.)
#include "examples/tools/adk_arithmetic_tools.hpp"
#include "examples/tools/adk_weather_tool.hpp"
// (the example tools before the agent headers: they name the MCP SDK as mcp::)
#include "examples/run_frame/adk_examples.hpp"
#include "examples/run_frame/program.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> multi_agent_example() {
  auto weather_agent = make_adk_agent(
      "WeatherAgent",
      "You are a weather expert. You must use the weather_tool to find weather information for a given city. Always "
      "include the city name in your response.",
      {examples::tools::to_adk_function(examples::tools::get_weather_operation())}, 3);
  auto math_agent = make_adk_agent(
      "MathAgent",
      "You are a math expert. You must use the sum_numbers tool to perform addition. The tool takes two integer "
      "arguments: 'a' and 'b'. For example, to add 5 and 7, you would call sum_numbers(a=5, b=7). Always state the "
      "numbers you're adding in your response.",
      {examples::tools::to_adk_function(examples::tools::sum_numbers_operation())}, 3);
  auto coordinator = make_adk_agent("CoordinatorAgent",
                                    "You are a helpful assistant that coordinates between specialized agents.\n"
                                    "When asked about weather, delegate to WeatherAgent.\n"
                                    "When asked to do math, delegate to MathAgent.\n"
                                    "If asked multiple questions, break them down and handle each one separately.\n"
                                    "Always be concise and helpful in your responses.",
                                    {}, 3, {weather_agent, math_agent});

  print_line("\n--- Running query 1: What is the weather in Tokyo? ---");
  std::string weather_query = "What is the weather in Tokyo?";
  host::JsonObject weather_kwargs;
  host::Json weather = co_await coordinator->arun(std::move(weather_query), std::move(weather_kwargs));
  print_line("Weather Response: " + output_text(weather));

  print_line("\n--- Running query 2: What is 5 + 7? ---");
  std::string math_query = "What is 5 + 7?";
  host::JsonObject math_kwargs;
  host::Json math = co_await coordinator->arun(std::move(math_query), std::move(math_kwargs));
  print_line("Math Response: " + output_text(math));
}

}  // namespace

int main() { return run_main(multi_agent_example); }
