// Example showing LangGraph agent with MCP tools integration and streaming capabilities using stdio transport.
//
// Starts the stdio weather server of `mcp_config_stdio` itself: run it from the build directory
// that holds examples/ (see mcp_configs/README.md).
#include "examples/run_frame/graph_mcp_examples.hpp"

using namespace tavren_agents::examples::run_frame;

// Demonstrates the LangGraphAgent with MCP tools via stdio transport and streaming.
int main() {
  return run_graph_mcp_program({
      .kind = GraphAgentKind::LangGraph,
      .agent_name = "langgraph_mcp_stream_example",
      .instruction = std::string(MCP_WEATHER_INSTRUCTION),
      .mcp_config_name = "mcp_config_stdio",
      .queries = {std::string(MCP_WEATHER_QUERY)},
      .flow = McpOutputFlow::STREAMED_AND_COLLECTED,
      .show_query = true,
      .thread_id = "langgraph_mcp_stream_example",
  });
}
