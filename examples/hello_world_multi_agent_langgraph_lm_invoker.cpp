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
  MultiAgentExample example = langgraph_multi_agent_example();
  agent::AgentModel model = "openai/gpt-4o";
  co_await run_multi_agent_example(std::move(example), std::move(model));
}

}  // namespace

int main() {
  utils::load_local_env();
  return run_main(main_coroutine);
}
