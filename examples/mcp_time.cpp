// Time MCP Tool STDIO.
//
// Serves `time` over its standard input and output; an MCP client starts it as a child process
// (see mcp_configs/configs.json, `mcp_multi_server`).
#include <ctime>
#include <string>

#include "examples/run_frame/program.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace {

// Return the current time with format YYYY-MM-DD HH:MM:SS.
std::string time_tool(const host::JsonObject&) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("Current time: ") + text;
}

}  // namespace

int main() {
  mcp::FastMCP mcp("Time");
  host::JsonObject no_parameters{{"type", "object"}, {"properties", host::JsonObject{}}};
  mcp.add_tool("time", "Return the current time with format YYYY-MM-DD HH:MM:SS.", no_parameters, time_tool);
  return tavren_agents::examples::run_frame::run_main([&] { return mcp.run("stdio"); });
}
