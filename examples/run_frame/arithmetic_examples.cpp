/*
 * Asks an agent with a single tool the fixed arithmetic question once and prints the exchange. The
 * heading lines go out before the run is awaited and the answer after it, so an exception from the
 * run leaves the heading without an answer or a closing line.
 */
#include "examples/run_frame/arithmetic_examples.hpp"

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"

namespace tavren_agents::examples::run_frame {

host::Task<void> langgraph_example() {
  auto langgraph_agent = make_graph_agent<agent::LangGraphAgent>("LangGraphArithmeticAgent",
                                                                 std::string(ARITHMETIC_INSTRUCTION),
                                                                 gpt41_chat_model(0.0), {tools::add_numbers_tool()});
  print_line("--- Agent: " + langgraph_agent->name + " ---");
  print_line("Query: " + std::string(ARITHMETIC_QUERY));
  print_line("");
  print_line("Running arun...");
  host::JsonObject kwargs{{"configurable", {{"thread_id", "lgraph_arith_example_arun"}}}};
  // The constant is a string_view, so an owned string is made here to be moved into the run.
  std::string query(ARITHMETIC_QUERY);
  host::Json response = co_await langgraph_agent->arun(std::move(query), std::move(kwargs));
  print_line("[arun] Final Response: " + output_text(response));
  print_line("--- End of LangGraph Example ---");
}

}  // namespace tavren_agents::examples::run_frame
