// Demonstrates the GoogleADKAgent with MCP tools via stdio transport.
//
// Starts the stdio weather server of `mcp_config_stdio` itself: run it from the build directory
// that holds examples/ (see mcp_configs/README.md).
#include "examples/run_frame/adk_examples.hpp"

using namespace tavren_agents::examples::run_frame;

int main() {
  return run_adk_mcp_program({
      .agent_name = "GoogleADKMCPStdio",
      .instruction = std::string(ADK_WEATHER_INSTRUCTION),
      .mcp_config_name = "mcp_config_stdio",
      .query = "What's the weather forecast for monday?",
      .running_line = "Running arun with MCP stdio tools...",
      .closing_line = "--- End of Google ADK MCP Stdio Example ---",
  });
}
