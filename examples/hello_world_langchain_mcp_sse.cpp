// Example showing LangChain agent with MCP tools integration using SSE transport.
//
// Reaches the browser-automation MCP server of `mcp_config_sse` (SSE on port 8931), which must be
// running already.
#include "examples/run_frame/graph_mcp_examples.hpp"

using namespace tavren_agents::examples::run_frame;

// Demonstrates the LangChainAgent with MCP tools via SSE transport.
int main() {
  return run_graph_mcp_program({
      .kind = GraphAgentKind::LangChain,
      .agent_name = "langchain_mcp_example",
      .instruction = "You are a helpful assistant that can browse the web. If you are blocked by captcha, try another website.",
      .mcp_config_name = "mcp_config_sse",
      .queries = {"What's the rating of the movie 'The Matrix'? browse it", "When is the next solar eclipse?, browse it"},
      .flow = McpOutputFlow::ANSWER_LINES,
  });
}
