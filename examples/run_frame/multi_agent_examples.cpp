/*
 * Builds a weather agent and a math agent with one tool each, then a coordinator that receives
 * both, and asks the coordinator one question with two parts. A single flag picks the agent class
 * for all three, so the kinds are not mixed. The specialists have to exist first because they are
 * arguments in building the coordinator, which is the only agent run directly from here.
 */
#include "examples/run_frame/multi_agent_examples.hpp"

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"

namespace tavren_agents::examples::run_frame {

namespace {

// `Agent` is the concrete class of all three agents. The base pointer as result gives both
// instantiations one type, which the conditional expression in run_multi_agent_example needs. In
// the last call the empty braces are the coordinator's own tool list, and the specialists follow
// it.
template <class Agent>
std::shared_ptr<agent::BaseLangGraphAgent> build_coordinator(const MultiAgentExample& example,
                                                              const agent::AgentModel& model) {
  auto weather_agent = make_graph_agent<Agent>(example.weather_name, example.weather_instruction, model,
                                               {tools::weather_tool()});
  auto math_agent =
      make_graph_agent<Agent>(example.math_name, example.math_instruction, model, {tools::add_numbers_tool()});
  return make_graph_agent<Agent>(example.coordinator_name, example.coordinator_instruction, model, {},
                                 {weather_agent, math_agent});
}

}  // namespace

// The texts depend on one another: the coordinator's instruction names WeatherAgent and MathAgent,
// so renaming a specialist means changing it there too, and the math instruction spells out the
// tool's name and its arguments.
MultiAgentExample langgraph_multi_agent_example() {
  return MultiAgentExample{
      .langchain_alias = false,
      .weather_name = "WeatherAgent",
      .weather_instruction = "You are a weather expert. You must use the get_weather tool to find weather information.",
      .math_name = "MathAgent",
      .math_instruction = "You are a math expert. You must use the 'add_numbers' tool to perform addition. The tool takes two integer arguments: 'a' and 'b'.\n"
          "For example, to add 5 and 7, you would call add_numbers(a=5, b=7).",
      .coordinator_name = "CoordinatorAgent",
      .coordinator_instruction = "You are a coordinator agent. Your primary role is to delegate tasks to specialized agents. Based on the user's query, decide which agent (WeatherAgent or MathAgent) is best suited. If a query involves multiple aspects, delegate accordingly. Synthesize their responses.",
      .show_headings = true,
  };
}

// Both parameters are taken by value, so they live in the coroutine frame and do not depend on the
// caller's objects across the await.
host::Task<void> run_multi_agent_example(MultiAgentExample example, agent::AgentModel model) {
  std::shared_ptr<agent::BaseLangGraphAgent> coordinator = example.langchain_alias
                                                               ? build_coordinator<agent::LangChainAgent>(example, model)
                                                               : build_coordinator<agent::LangGraphAgent>(example, model);
  if (example.show_headings) {
    print_line("--- Agents Initialized ---");
    print_line("");
    // The question is written out here, so a change to MULTI_AGENT_QUERY has to be repeated in
    // this line.
    print_line("--- Running query: What is the weather in Tokyo and what is 5 + 7? ---");
  }
  std::string query(MULTI_AGENT_QUERY);
  host::JsonObject kwargs;
  host::Json response = co_await coordinator->arun(std::move(query), std::move(kwargs));
  // A result without an "output" entry prints "Response: None".
  print_line("Response: " + output_text(response));
}

}  // namespace tavren_agents::examples::run_frame
