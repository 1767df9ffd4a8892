// The LangGraph coordinator with its two specialists, each on the model id "openai/gpt-4o".
// Loads the nearest ".env" file first (its values win over the environment).
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/multi_agent_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> main_coroutine() {
  MultiAgentExample example{
      .langchain_alias = false,
      .weather_name = "WeatherAgent",
      .weather_instruction = "You are a weather expert. You must use the get_weather tool to find weather information.",
      .math_name = "MathAgent",
      .math_instruction = "You are a math expert. You must use the 'add_numbers' tool to perform addition. The tool takes two integer arguments: 'a' and 'b'.\n"
          "For example, to add 5 and 7, you would call add_numbers(a=5, b=7).",
      .coordinator_name = "CoordinatorAgent",
      .coordinator_instruction = "You are a coordinator agent. Your primary role is to delegate tasks to specialized agents. Based on the user's query, decide which agent (WeatherAgent or MathAgent) is best suited. If a query involves multiple aspects, delegate accordingly. Synthesize their responses.",
      .show_headings = true,
  };
  agent::AgentModel model = "openai/gpt-4o";
  co_await run_multi_agent_example(std::move(example), std::move(model));
}

}  // namespace

int main() {
  utils::load_local_env();
  return run_main(main_coroutine);
}
