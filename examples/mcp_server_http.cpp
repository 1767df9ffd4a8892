// Weather Forecast MCP Tool by Streamable HTTP.
//
// Serves `get_weather_forecast` over streamable HTTP at http://127.0.0.1:8000/mcp until it is
// stopped. TAVREN_EXAMPLE_PORT moves it to another port.
#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/tools/weather_forecast_tool.hpp"
#include "platform/mcp/fast_mcp.hpp"

using namespace tavren_agents::examples;

int main() {
  mcp::FastMCPOptions options;
  options.port = run_frame::example_port(options.port);
  mcp::FastMCP mcp("Weather_Forecast", options);
  tools::register_mcp_tool(mcp, tools::get_weather_forecast_operation());
  return run_frame::run_main([&] { return mcp.run("streamable-http"); });
}
