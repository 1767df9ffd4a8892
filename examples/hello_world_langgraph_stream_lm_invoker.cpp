// A LangChainAgent on the model id "openai/gpt-4.1" whose streamed answer is all the program
// shows. Loads the nearest ".env" file first (its values win over the environment).
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> main_coroutine() {
  auto langchain_agent = make_graph_agent<agent::LangChainAgent>(
      "LangChainStreamingCalculator", std::string(CALCULATOR_INSTRUCTION), "openai/gpt-4.1",
      {examples::tools::add_numbers_tool()});
  auto stream = langchain_agent->arun_stream(std::string(ARITHMETIC_QUERY), {});
  co_await write_text_chunks(std::move(stream));
}

}  // namespace

int main() {
  utils::load_local_env();
  return run_main(main_coroutine);
}
