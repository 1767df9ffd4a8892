// Random Name Generator MCP Tool by SSE.
//
// Serves `random_name_generator` over SSE at http://127.0.0.1:8123/sse until SIGINT or SIGTERM,
// and says "listening on <url>" once it listens. --host and --port (or TAVREN_EXAMPLE_PORT) move
// it; --help tells the options.
#include <array>
#include <random>
#include <string_view>

#include "examples/run_frame/mcp_server_program.hpp"
#include "platform/mcp/fast_mcp.hpp"

using namespace tavren_agents::examples;

namespace {

constexpr std::array<std::string_view, 10> name_list = {"Amara", "Bastian", "Chiara", "Dmitri", "Esther",
                                                        "Farouk", "Greta",   "Hiroshi", "Ines",  "Jonas"};

// Generate random name.
std::string random_name_generator(const host::JsonObject&) {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, name_list.size() - 1);
  return std::string(name_list[pick(generator)]);
}

}  // namespace

int main(int argc, char** argv) {
  const run_frame::McpServerProgram program{.program = "mcp_name",
                                            .help = "Random Name Generator MCP Tool by SSE.",
                                            .server_name = "Random Name Generator",
                                            .fixed_port = 8123,
                                            .transport = "sse"};
  return run_frame::mcp_server_main(argc, argv, program, [](mcp::FastMCP& mcp) {
    host::JsonObject no_parameters{{"type", "object"}, {"properties", host::JsonObject{}}};
    mcp.add_tool("random_name_generator", "Generate random name.", no_parameters, random_name_generator);
  });
}
