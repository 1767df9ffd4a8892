// Example showing LangGraph agent with MCP tools integration.
//
// Reaches the browser-automation MCP server of `mcp_config_sse` (SSE on port 8931), which must be
// running already.
#include "examples/run_frame/graph_mcp_examples.hpp"

using namespace tavren_agents::examples::run_frame;

// Demonstrates the LangGraphAgent with MCP tools via SSE transport.
int main() {
  return run_graph_mcp_program({
      .kind = GraphAgentKind::LangGraph,
      .agent_name = "langgraph_mcp_example",
      .instruction = std::string(MCP_WEATHER_INSTRUCTION),
      .mcp_config_name = "mcp_config_sse",
      .queries = {std::string(MCP_WEATHER_QUERY)},
      .flow = McpOutputFlow::RESPONSE_LINE,
      .show_query = true,
  });
}
