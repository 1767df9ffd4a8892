// Example showing LangChain agent with MCP tools integration and streaming capabilities using SSE transport.
//
// Reaches the browser-automation MCP server of `mcp_config_sse` (SSE on port 8931), which must be
// running already.
#include "examples/run_frame/graph_mcp_examples.hpp"

using namespace tavren_agents::examples::run_frame;

// Demonstrates the LangChainAgent with MCP tools via SSE transport and streaming capabilities.
int main() {
  return run_graph_mcp_program({
      .kind = GraphAgentKind::LangChain,
      .agent_name = "langchain_mcp_stream_example",
      .instruction = "You are a helpful assistant that can browse the web using playwright tools.",
      .mcp_config_name = "mcp_config_sse",
      .queries = {"What are the result of Copa Del Rey Final in 2024/2025 season, browse it."},
      .flow = McpOutputFlow::STREAMED_AND_COLLECTED,
  });
}
