// Weather Forecast MCP by STDIO.
//
// Serves `get_weather_forecast` over its standard input and output; an MCP client starts it as a
// child process (see mcp_configs/configs.json, `mcp_config_stdio`).
#include "examples/run_frame/program.hpp"
#include "examples/tools/weather_forecast_tool.hpp"
#include "platform/mcp/fast_mcp.hpp"

int main() {
  mcp::FastMCP mcp("Weather_Forecast");
  tavren_agents::examples::tools::register_mcp_tool(mcp, tavren_agents::examples::tools::get_weather_forecast_operation());
  return tavren_agents::examples::run_frame::run_main([&] { return mcp.run("stdio"); });
}
