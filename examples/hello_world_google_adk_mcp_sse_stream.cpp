// Demonstrates the GoogleADKAgent with MCP tools via SSE transport and streaming.
//
// Reaches the browser-automation MCP server of `mcp_config_sse` (SSE on port 8931), which must be
// running already.
#include "examples/run_frame/adk_examples.hpp"

using namespace tavren_agents::examples::run_frame;

int main() {
  return run_adk_mcp_program({
      .agent_name = "GoogleADKMCPSSEStream",
      .instruction = std::string(ADK_BROWSING_INSTRUCTION),
      .mcp_config_name = "mcp_config_sse",
      .query = "How many trophies did FC Barcelona win in 2024/2025 season?",
      .stream = true,
      .running_line = "Running arun_stream with MCP SSE tools...",
      .closing_line = "--- End of Google ADK MCP SSE Streaming Example ---",
  });
}
