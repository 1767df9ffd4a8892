// A Google ADK calculator agent with one addition tool whose answer is shown piece by piece.
#include "examples/tools/adk_arithmetic_tools.hpp"
// (the example tools before the agent headers: they name the MCP SDK as mcp::)
#include "examples/run_frame/adk_examples.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> google_adk_example_stream() {
  auto adk_agent = make_adk_agent("GoogleADKStreamingCalculator",
                                  indented_lines({"You are a calculator assistant. When asked math problems,",
                                                  "extract numbers and call add_numbers tool to add them.",
                                                  "Explain your steps clearly for streaming demonstration."}),
                                  {examples::tools::to_adk_function(examples::tools::add_numbers_operation())}, 5);
  print_line("--- Agent: " + adk_agent->name + " ---");
  print_line("Query: " + std::string(ARITHMETIC_QUERY));
  print_line("\nRunning arun_stream...");
  print_line("Streaming response:");
  auto stream = adk_agent->arun_stream(std::string(ARITHMETIC_QUERY), {});
  co_await write_text_chunks(std::move(stream));
  print_line("\n--- End of Google ADK Streaming Example ---");
}

}  // namespace

int main() { return run_main(google_adk_example_stream); }
