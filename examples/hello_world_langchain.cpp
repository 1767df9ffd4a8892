// A LangChainAgent on the gpt-4.1 chat model with one addition tool; prints only its answer.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// Awaits a single arun call, so nothing is printed until the whole answer is ready; output_text
// then reduces the result to the text shown. The query is copied into a string that the call can
// take over by move, and kwargs stays empty. A failure is not caught here and leaves the coroutine
// for run_main.
host::Task<void> langchain_example() {
  auto langchain_agent =
      make_graph_agent<agent::LangChainAgent>("LangChainArithmeticAgent", std::string(ARITHMETIC_INSTRUCTION),
                                              gpt41_chat_model(0.0), {examples::tools::add_numbers_tool()});
  std::string query(ARITHMETIC_QUERY);
  host::JsonObject kwargs;
  host::Json response = co_await langchain_agent->arun(std::move(query), std::move(kwargs));
  print_line(output_text(response));
}

}  // namespace

int main() { return run_main(langchain_example); }
