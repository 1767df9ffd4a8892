// A LangGraph agent with one addition tool whose answer is shown piece by piece as it streams.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// One coroutine builds the agent, obtains a stream for a single question and awaits the helper
// that writes its chunks, with a heading before the request and a closing line after it.
host::Task<void> langgraph_stream_example() {
  auto langgraph_agent = make_graph_agent<agent::LangGraphAgent>(
      "LangGraphArithmeticStreamAgent",
      "You are a helpful assistant that can add two numbers using the add_numbers tool\n"
      "        and stream the results.",
      gpt41_chat_model(0.0), {examples::tools::add_numbers_tool()});
  print_line("--- Agent: " + langgraph_agent->name + " ---");
  print_line("Query: " + std::string(ARITHMETIC_QUERY));
  print_line("");
  print_line("Running arun_stream...");
  // The thread_id sits one level down, inside the configurable object.
  host::JsonObject kwargs{{"configurable", {{"thread_id", "lgraph_arith_stream_example"}}}};
  auto stream = langgraph_agent->arun_stream(std::string(ARITHMETIC_QUERY), std::move(kwargs));
  // The stream is handed over by move, so it cannot be read again here; awaiting the writer keeps
  // the lines below from printing before it finishes.
  co_await write_text_chunks(std::move(stream));
  print_line("");
  print_line("");
  print_line("--- End of LangGraph Stream Example ---");
}

}  // namespace

int main() { return run_main(langgraph_stream_example); }
