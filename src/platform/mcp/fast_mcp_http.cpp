// FastMCP::run_http lives apart from the rest of the server so that programs serving only stdio
// or in-process streams do not link the HTTP server.
#include <cstdio>
#include <functional>
#include <memory>

#include "host/errors.hpp"
#include "host/stop_signals.hpp"
#include "host/sync.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/sse_server.hpp"
#include "platform/mcp/streamable_http_server.hpp"

namespace mcp {

namespace {

bool is_network_transport(const std::string& transport) {
  return transport == "sse" || transport == "streamable-http" || transport == "http";
}

// Serves `handler` with the routes of `transport` on host:port until `until` ends, then stops the
// server, which lets the calls in progress answer within `shutdown_timeout`. A caller cancelled
// meanwhile has the sessions ended at once instead.
host::Task<void> serve_http_until(RequestHandler& handler, std::string transport, std::string host, std::uint16_t port,
                                  double shutdown_timeout, std::function<void(std::uint16_t)> on_listening,
                                  host::Task<void> until) {
  net::HttpServer server(host::current_executor(), net::ServerOptions{.shutdown_timeout = shutdown_timeout});
  std::unique_ptr<SseServer> sse;
  std::unique_ptr<StreamableHttpServer> streamable;
  if (transport == "sse") {
    sse = std::make_unique<SseServer>(handler);
    server.add_routes(sse->routes());
  } else if (is_network_transport(transport)) {
    streamable = std::make_unique<StreamableHttpServer>(handler);
    server.add_routes(streamable->routes());
  } else {
    throw host::ValueError("Unknown transport: " + transport);
  }
  server.listen(host, port);
  if (on_listening) on_listening(server.port());
  std::exception_ptr error;
  try {
    co_await std::move(until);
  } catch (const host::CancelledError&) {
    error = std::current_exception();
  }
  auto end_sessions = [&] {
    if (sse) sse->close();
    if (streamable) streamable->close();
  };
  if (error) end_sessions();
  co_await server.stop();
  end_sessions();
  if (error) std::rethrow_exception(error);
}

host::Task<void> until_cancelled() {
  host::AsyncEvent forever;
  co_await forever.wait();
}

host::Task<void> wait_for_signal(host::StopSignals& signals) { co_await signals.wait(); }

}  // namespace

host::Task<void> FastMCP::run(std::string transport) {
  if (transport == "stdio") {
    co_await run_stdio();
    co_return;
  }
  if (!is_network_transport(transport)) throw host::ValueError("Unknown transport: " + transport);
  const std::string path = transport == "sse" ? "/sse" : "/mcp";
  // The signals are taken over (whatever the process inherited: a job a script starts in the
  // background has SIGINT ignored, a parent may have both blocked) before the server listens and
  // says so: a stop asked for as soon as the ready line shows is kept for the wait below, never
  // lost or left to the default action.
  host::StopSignals stop_signals;
  std::function<void(std::uint16_t)> announce = [&](std::uint16_t port) {
    std::printf("listening on http://%s:%u%s\n", options_.host.c_str(), static_cast<unsigned>(port), path.c_str());
    std::fflush(stdout);
  };
  co_await serve_http_until(*this, transport, options_.host, options_.port, options_.shutdown_timeout,
                            std::move(announce), wait_for_signal(stop_signals));
}

host::Task<void> FastMCP::run_http(std::string transport, std::string host, std::uint16_t port,
                                   std::function<void(std::uint16_t)> on_listening) {
  co_await serve_http_until(*this, std::move(transport), std::move(host), port, options_.shutdown_timeout,
                            std::move(on_listening), until_cancelled());
}

}  // namespace mcp
