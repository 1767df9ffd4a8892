// Demonstrates the GoogleADKAgent with MCP tools via Streamable HTTP transport and streaming.
//
// Reaches the browser-automation MCP server of `mcp_config_http` (streamable HTTP on port 8931),
// which must be running already.
#include "examples/run_frame/adk_examples.hpp"

using namespace tavren_agents::examples::run_frame;

int main() {
  return run_adk_mcp_program({
      .agent_name = "GoogleADKMCPHTTPStream",
      .instruction = std::string(ADK_BROWSING_INSTRUCTION),
      .mcp_config_name = "mcp_config_http",
      .query = "Go to models.example.org, and then browse to the number 1 trending model page to find the abstract of the model",
      .stream = true,
  });
}
