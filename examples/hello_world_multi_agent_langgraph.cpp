// A LangGraph coordinator that hands weather and arithmetic to two specialist sub-agents, all on
// one shared gpt-4.1 chat model.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/multi_agent_examples.hpp"
#include "examples/run_frame/program.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> main_coroutine() {
  MultiAgentExample example = langgraph_multi_agent_example();
  agent::AgentModel model = gpt41_chat_model(0.0);
  co_await run_multi_agent_example(std::move(example), std::move(model));
}

}  // namespace

int main() {
  return run_main(main_coroutine);
}
