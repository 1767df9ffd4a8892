// A LangChainAgent on the gpt-4.1 chat model whose streamed answer is all the program shows.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// Passes the stream from arun_stream straight to write_text_chunks, which takes it over by move,
// so it cannot be read again here. Awaiting that call keeps this coroutine's agent handle alive
// until the writing ends; returning earlier would drop the handle while the answer was still
// arriving.
host::Task<void> langchain_stream_example() {
  auto langchain_agent =
      make_graph_agent<agent::LangChainAgent>("LangChainStreamingCalculator", std::string(CALCULATOR_INSTRUCTION),
                                              gpt41_chat_model(0.0), {examples::tools::add_numbers_tool()});
  auto stream = langchain_agent->arun_stream(std::string(ARITHMETIC_QUERY), {});
  co_await write_text_chunks(std::move(stream));
}

}  // namespace

int main() { return run_main(langchain_stream_example); }
