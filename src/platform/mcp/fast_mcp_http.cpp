// FastMCP::run_http lives apart from the rest of the server so that programs serving only stdio
// or in-process streams do not link the HTTP server.
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/sse_server.hpp"
#include "platform/mcp/streamable_http_server.hpp"

namespace mcp {

host::Task<void> FastMCP::run(std::string transport) {
  if (transport == "stdio") {
    co_await run_stdio();
    co_return;
  }
  if (transport != "sse" && transport != "streamable-http" && transport != "http")
    throw host::ValueError("Unknown transport: " + transport);
  std::string path = transport == "sse" ? "/sse" : "/mcp";
  std::string listen_host = options_.host;
  std::function<void(std::uint16_t)> announce = [&](std::uint16_t port) {
    host::get_logger("mcp.server").info("{} serving {} on http://{}:{}{}", name_, transport, listen_host, port, path);
  };
  co_await run_http(transport, options_.host, options_.port, std::move(announce));
}

host::Task<void> FastMCP::run_http(std::string transport, std::string host, std::uint16_t port,
                                   std::function<void(std::uint16_t)> on_listening) {
  net::HttpServer server(host::current_executor());
  std::unique_ptr<SseServer> sse;
  std::unique_ptr<StreamableHttpServer> streamable;
  if (transport == "sse") {
    sse = std::make_unique<SseServer>(*this);
    server.add_routes(sse->routes());
  } else if (transport == "streamable-http" || transport == "http") {
    streamable = std::make_unique<StreamableHttpServer>(*this);
    server.add_routes(streamable->routes());
  } else {
    throw host::ValueError("Unknown transport: " + transport);
  }
  server.listen(host, port);
  if (on_listening) on_listening(server.port());
  std::exception_ptr error;
  try {
    host::AsyncEvent forever;
    co_await forever.wait();
  } catch (const host::CancelledError&) {
    error = std::current_exception();
  }
  if (sse) sse->close();
  if (streamable) streamable->close();
  co_await server.stop();
  if (error) std::rethrow_exception(error);
}

}  // namespace mcp
