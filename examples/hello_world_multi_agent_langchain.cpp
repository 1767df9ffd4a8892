// A LangChain coordinator with two specialists whose names hold spaces; the delegation tools still
// get valid tool names from the provider's name rules.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/multi_agent_examples.hpp"
#include "examples/run_frame/program.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> main_coroutine() {
  MultiAgentExample example{
      .langchain_alias = true,
      .weather_name = "Weather Agent",
      .weather_instruction = "You are a weather expert. You must use the get_weather tool to find weather information.",
      .math_name = "Math Agent",
      .math_instruction = "You are a math expert. Use the 'add_numbers' tool to add two numbers.",
      .coordinator_name = "Coordinator Agent",
      .coordinator_instruction = "Delegate each query to suitable agent (Weather Agent or Math Agent) and combine their results.",
      .show_headings = false,
  };
  agent::AgentModel model = gpt41_chat_model(0.0);
  co_await run_multi_agent_example(std::move(example), std::move(model));
}

}  // namespace

int main() {
  return run_main(main_coroutine);
}
