// Benchmarks of the HTTP layer.
//   net_bench                      Google Benchmark cases (parsers, a loopback round trip)
//   net_bench --serve [--io-threads N] [--seconds S]
//                                  serves GET /json on 127.0.0.1 (port printed first) for
//                                  bench/net_bench.sh, which drives it and a Node.js server with wrk
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/sse.hpp"

namespace {

net::Route json_route() {
  return {"GET", "/json", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
            co_return net::ServerResponse::json(host::JsonObject{{"message", "Hello, World!"}});
          }};
}

int serve(unsigned io_threads, double seconds) {
  boost::asio::io_context context(1);
  net::HttpServer server(context.get_executor(), net::ServerOptions{.io_threads = io_threads});
  server.add_route(json_route());
  server.listen("127.0.0.1", 0);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  boost::asio::steady_timer lifetime(context, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  bool stopping = false;
  auto stop = [&]() -> host::Task<void> {
    if (stopping) co_return;
    stopping = true;
    lifetime.cancel();
    signals.cancel();
    co_await server.stop();
  };
  lifetime.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) boost::asio::co_spawn(context, stop(), boost::asio::detached);
  });
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) boost::asio::co_spawn(context, stop(), boost::asio::detached);
  });
  context.run();
  return 0;
}

std::string sse_sample() {
  std::string wire;
  for (int i = 0; i < 100; ++i) {
    wire += net::format_sse_event({"status-update", "{\"id\":" + std::to_string(i) + ",\"text\":\"some text\"}\nsecond line",
                                   std::to_string(i), std::nullopt});
  }
  return wire;
}

void BM_SseParse(benchmark::State& state) {
  const std::string wire = sse_sample();
  for (auto _ : state) {
    net::SseParser parser;
    std::size_t events = 0;
    for (std::size_t at = 0; at < wire.size(); at += 1400) events += parser.feed(std::string_view(wire).substr(at, 1400)).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_SseParse);

// One request per iteration, a fresh connection each time (as the library's callers do).
void BM_LoopbackRoundTrip(benchmark::State& state) {
  boost::asio::io_context context(1);
  net::HttpServer server(context.get_executor());
  server.add_route(json_route());
  server.listen("127.0.0.1", 0);
  const std::string url = server.base_url() + "/json";
  net::HttpClient client;
  for (auto _ : state) {
    int status = 0;
    boost::asio::co_spawn(context, [&]() -> host::Task<void> { status = (co_await client.get(url)).status; },
                          boost::asio::detached);
    context.restart();
    while (status == 0 && context.run_one() > 0) {
    }
    if (status != 200) state.SkipWithError("request failed");
  }
  boost::asio::co_spawn(context, server.stop(), boost::asio::detached);
  context.restart();
  context.run();
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    unsigned io_threads = 0;
    double seconds = 60;
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--io-threads") == 0) io_threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
      if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
    }
    return serve(io_threads, seconds);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
