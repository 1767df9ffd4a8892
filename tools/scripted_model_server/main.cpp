// scripted_model_server --script FILE [--host 127.0.0.1] [--port 0] [--io-threads N]
// Prints "listening on <base URL>" once ready and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "scripted_model_server/scripted_model_server.hpp"

namespace {

host::Task<void> serve(std::string script_path, std::string host, std::uint16_t port, unsigned io_threads) {
  auto executor = co_await boost::asio::this_coro::executor;
  scripted_model_server::ScriptedModelServer server(executor, scripted_model_server::ServerScript::load(script_path),
                                                   io_threads);
  server.listen(host, port);
  std::printf("listening on %s\nfor Gemini models: GOOGLE_GEMINI_BASE_URL=%s\n", server.base_url().c_str(),
              server.google_base_url().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
  co_await server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, host = "127.0.0.1";
  int port = 0;
  int io_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--script")) script = argv[i + 1];
    else if (!std::strcmp(argv[i], "--host")) host = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--io-threads")) io_threads = std::atoi(argv[i + 1]);
  }
  if (script.empty() || port < 0 || port > 65535 || io_threads < 0 || io_threads > 1024) {
    std::fprintf(stderr, "usage: %s --script FILE [--host 127.0.0.1] [--port 0] [--io-threads N]\n", argv[0]);
    return 2;
  }
  try {
    host::run_blocking(serve(script, host, static_cast<std::uint16_t>(port), static_cast<unsigned>(io_threads)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted_model_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
