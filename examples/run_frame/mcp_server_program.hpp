// The main of an example MCP server on a network transport (SSE or streamable HTTP): the command
// line of the example A2A servers (--host, --port, --help; no --io-threads), TAVREN_EXAMPLE_PORT
// in place of the program's fixed port, and the server serving until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mcp {
class FastMCP;
}

namespace tavren_agents::examples::run_frame {

// The command line and the "listening on <url>" line are the example A2A servers' own, so that a
// script starts either kind alike, on a port of the system's choosing, and learns where it is.
struct McpServerProgram {
  std::string_view program;   // the name its usage line gives
  std::string_view help;      // the one line --help shows
  std::string server_name;    // the name the server gives in the MCP handshake
  std::uint16_t fixed_port = 8000;
  std::string_view transport;  // "sse" or "streamable-http"
};

// Reads the command line and TAVREN_EXAMPLE_PORT: a value it cannot use ends the program with one
// line on standard error that says why, and exit status 2 (--help: 0). Then builds the server on
// the host and port, lets `add_tools` register its tools, and serves: "listening on <url>" on
// standard output once it listens, and a clean stop with exit status 0 on SIGINT or SIGTERM, also
// when it was started with SIGINT ignored (as a background job of a script is). A failure to serve
// (a port in use) ends it with that error and exit status 1.
int mcp_server_main(int argc, char** argv, const McpServerProgram& program,
                    const std::function<void(::mcp::FastMCP&)>& add_tools);

}  // namespace tavren_agents::examples::run_frame
