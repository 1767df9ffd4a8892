// Weather Forecast MCP Tool by SSE.
//
// Serves the forecast operation under the name "get weather forecast" over SSE at
// http://127.0.0.1:8000/sse until SIGINT or SIGTERM, and says "listening on <url>" once it
// listens. --host and --port (or TAVREN_EXAMPLE_PORT) move it; --help tells the options.
#include "examples/run_frame/mcp_server_program.hpp"
#include "examples/tools/weather_forecast_tool.hpp"
#include "platform/mcp/fast_mcp.hpp"

using namespace tavren_agents::examples;

int main(int argc, char** argv) {
  const run_frame::McpServerProgram program{.program = "mcp_server_sse",
                                            .help = "Weather Forecast MCP Tool by SSE.",
                                            .server_name = "Weather_Forecast",
                                            .fixed_port = 8000,
                                            .transport = "sse"};
  return run_frame::mcp_server_main(argc, argv, program, [](mcp::FastMCP& mcp) {
    tools::PlainOperation forecast = tools::get_weather_forecast_operation();
    forecast.name = "get weather forecast";
    tools::register_mcp_tool(mcp, forecast);
  });
}
