// A LangChainAgent on the model id "openai/gpt-4o" whose stream is shown whole: text as it
// arrives, and each map chunk (a tool's output, a failure) as a "Dict chunk: " line. Loads the
// nearest ".env" file first (its values win over the environment).
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> langchain_stream_example() {
  auto langchain_agent =
      make_graph_agent<agent::LangChainAgent>("LangChainStreamingCalculator", std::string(CALCULATOR_INSTRUCTION),
                                              "openai/gpt-4o", {examples::tools::add_numbers_tool()});
  auto stream = langchain_agent->arun_stream(std::string(ARITHMETIC_QUERY), {});
  while (auto chunk = co_await stream.next()) {
    if (chunk->is_string()) {
      write_piece(chunk->as_string());
    } else if (chunk->is_object()) {
      print_line("Dict chunk: " + host::py_str(*chunk));
      note_if_stream_failure(*chunk);
    }
  }
}

}  // namespace

int main() {
  utils::load_local_env();
  return run_main(langchain_stream_example);
}
