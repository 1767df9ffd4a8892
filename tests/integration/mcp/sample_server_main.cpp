// Our sample MCP server as a program, for the TypeScript SDK client: "stdio" serves on standard
// input and output; "sse" and "streamable-http" listen on 127.0.0.1 at a port of the system's
// choice, print {"listening": port} and serve until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "host/task.hpp"
#include "platform/mcp/pipe_io.hpp"
#include "platform/mcp/testing/sample_server.hpp"

namespace {

// Ends when standard input does: the test that started the server has gone.
host::Task<void> wait_for_stdin_end() {
  auto streams = mcp::open_stdio_streams();
  while (true) {
    try {
      if (!co_await streams.read->receive()) co_return;
    } catch (const std::exception&) {
      co_return;
    }
  }
}

host::Task<void> serve_http(mcp::FastMCP& app, std::string transport) {
  auto server = host::create_task(app.run_http(transport, "127.0.0.1", 0, [](std::uint16_t port) {
    std::printf("{\"listening\": %u}\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }));
  co_await wait_for_stdin_end();
  server.cancel();
  try {
    co_await server.result();
  } catch (const host::CancelledError&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string transport = argc > 1 ? argv[1] : "stdio";
  auto app = mcp::testing::make_sample_server();
  try {
    if (transport == "stdio")
      host::run_blocking(app->run_stdio());
    else
      host::run_blocking(serve_http(*app, transport));
  } catch (const std::exception& e) {
    std::cerr << "sample server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
