#include "examples/run_frame/mcp_server_program.hpp"

#include <cstdio>
#include <optional>

#include "examples/frame/example_server.hpp"
#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/program.hpp"
#include "host/errors.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace tavren_agents::examples::run_frame {

int mcp_server_main(int argc, char** argv, const McpServerProgram& program,
                    const std::function<void(::mcp::FastMCP&)>& add_tools) {
  frame::ServerCommand command;
  command.program = program.program;
  command.help = program.help;
  command.io_threads_option = false;
  // The MCP servers keep the loopback address by number: their "listening on" line gives the
  // URL a client takes as it is, the same on a machine whose "localhost" resolves to ::1 first.
  command.default_host = "127.0.0.1";
  try {
    command.default_port = example_port(program.fixed_port);
  } catch (const host::ValueError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  int exit_code = 0;
  const std::optional<frame::ServerCommandLine> command_line =
      frame::parse_server_command_line(argc, argv, command, exit_code);
  if (!command_line) return exit_code;
  ::mcp::FastMCPOptions options;
  options.host = command_line->host;
  options.port = static_cast<std::uint16_t>(command_line->port);
  ::mcp::FastMCP server(program.server_name, std::move(options));
  add_tools(server);
  return run_main([&] { return server.run(std::string(program.transport)); });
}

}  // namespace tavren_agents::examples::run_frame
