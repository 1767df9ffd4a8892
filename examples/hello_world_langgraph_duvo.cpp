// A LangGraph agent that fetches pull-request details through the connector platform with the
// example pull-request tool. Needs DUVO_API_BASE_URL and DUVO_API_KEY.
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/pr_details_duvo_tool.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// One coroutine builds the model, the tool list and the agent in that order, then awaits a single
// request and prints the text drawn from its JSON result.
host::Task<void> langgraph_example_duvo() {
  langchain_core::ChatModelPtr model = gpt41_chat_model(0.0);
  std::vector<langchain_core::ToolPtr> tools = {examples::tools::make_github_pr_details_tool()};
  // The tools vector is moved into the agent and must not be relied on afterwards, while model is
  // passed without a move.
  auto langgraph_agent = make_graph_agent<agent::LangGraphAgent>(
      "GitHubPRDetailsAgent", "You are a helpful assistant for retrieving PR data based on PR numbers", model,
      std::move(tools));
  std::string query = "Get me PR data for PR numbers 1000 and 1500 in the repository tavren-agents";
  print_line("--- Agent: " + langgraph_agent->name + " ---");
  print_line("Query: " + query);
  print_line("\nRunning arun...");
  // Left empty, so this request names no thread_id.
  host::JsonObject kwargs;
  host::Json response = co_await langgraph_agent->arun(query, std::move(kwargs));
  print_line("[arun] Final Response: " + output_text(response));
  print_line("--- End of LangGraph DUVO Example ---");
}

}  // namespace

// Passes the coroutine function itself, not a task already created from it.
int main() { return run_main(langgraph_example_duvo); }
