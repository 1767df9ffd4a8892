// Example showing LangChain agent with MCP tools integration.
//
// Transport: Streamable HTTP
// Streaming: Yes
//
// This example demonstrates how to create a LangChain agent that can use tools from MCP servers
// via Streamable HTTP transport while streaming the response in real-time.
//
// Reaches the browser-automation MCP server of `mcp_config_http` (streamable HTTP on port 8931),
// which must be running already.
#include "examples/run_frame/graph_mcp_examples.hpp"

using namespace tavren_agents::examples::run_frame;

// Demonstrates the LangChainAgent with MCP tools via Streamable HTTP transport and streaming capabilities.
int main() {
  return run_graph_mcp_program({
      .kind = GraphAgentKind::LangChain,
      .agent_name = "langchain_mcp_stream_example",
      .instruction = "You are a helpful assistant that can browse the web.",
      .mcp_config_name = "mcp_config_http",
      .queries = {"What's the latest news about FC Barcelona?", "What's the latest news about UEFA Champions League?"},
      .flow = McpOutputFlow::STREAMED_TEXT,
  });
}
