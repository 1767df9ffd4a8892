// A Google ADK calculator agent with one addition tool (`sum_numbers`, which announces each call on
// standard output), asked one question through arun.
#include "examples/tools/adk_arithmetic_tools.hpp"
// (the example tools before the agent headers: they name the MCP SDK as mcp::)
#include "examples/run_frame/adk_examples.hpp"
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> google_adk_example() {
  auto adk_agent = make_adk_agent("GoogleADKCalculator",
                                  indented_lines({"You are a calculator assistant. When asked math problems,",
                                                  "extract numbers and call sum_numbers tool to add them.",
                                                  "For multi-step problems, use multiple tool calls."}),
                                  {examples::tools::to_adk_function(examples::tools::sum_numbers_operation())}, 5);
  print_line("--- Agent: " + adk_agent->name + " ---");
  print_line("Query: " + std::string(ARITHMETIC_QUERY));
  print_line("\nRunning arun...");
  std::string query(ARITHMETIC_QUERY);
  host::JsonObject kwargs;
  host::Json result = co_await adk_agent->arun(std::move(query), std::move(kwargs));
  print_line("[arun] Final Response: " + output_text(result));
  print_line("--- End of Google ADK Example ---");
}

}  // namespace

int main() { return run_main(google_adk_example); }
