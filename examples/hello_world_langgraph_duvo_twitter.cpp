// A LangGraph agent with the tools the connector platform generates for its "twitter" app (none
// when DUVO_API_BASE_URL or DUVO_API_KEY is missing, or the platform does not offer the app).
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"
#include "tavren_agents/tools/duvo_tools.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

host::Task<void> langgraph_duvo_example() {
  langchain_core::ChatModelPtr model = gpt41_chat_model(0.0);
  std::string app = "twitter";
  std::vector<langchain_core::ToolPtr> tools = co_await tools::DUVO_AUTOMATED_TOOLS.aget(std::move(app));
  auto langgraph_agent = make_graph_agent<agent::LangGraphAgent>(
      "DUVOConnectorTwitterAgent", "You are a helpful assistant that use DUVO connector to connect with Twitter API.",
      model, std::move(tools));
  std::string query = "Get 3 tweets about the latest Air India Incident";
  print_line("--- Agent: " + langgraph_agent->name + " ---");
  print_line("Query: " + query);
  print_line("\nRunning arun...");
  host::JsonObject kwargs{{"configurable", {{"thread_id", "lgraph_arith_example_arun"}}}};
  host::Json response = co_await langgraph_agent->arun(query, std::move(kwargs));
  print_line("[arun] Final Response: " + output_text(response));
  print_line("--- End of LangGraph Example ---");
}

}  // namespace

int main() { return run_main(langgraph_duvo_example); }
