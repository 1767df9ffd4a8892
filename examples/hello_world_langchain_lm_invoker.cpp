// A LangChainAgent on the model id "openai/gpt-4o" with the weather tool, run with the blocking
// run; prints only its answer.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

int main() {
  return run_blocking_main([] {
    auto langchain_agent = make_graph_agent<agent::LangChainAgent>(
        "LangChainWeatherAgent",
        "You are a helpful assistant that can get the weather in a given city using the get_weather tool.",
        "openai/gpt-4o", {examples::tools::weather_tool()});
    host::Json response = langchain_agent->run("What is the weather in Tokyo?");
    print_line(output_text(response));
  });
}
