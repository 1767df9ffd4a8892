// call_tool round trips per second to server-everything's echo tool, over stdio, over streamable
// HTTP and over SSE, for our client session and, side by side in the same run, for the TypeScript
// SDK client doing the same (bench/mcp_bench_node.mjs). Needs node and the pinned npm peers
// (scripts/setup). Run from build/default: bench/mcp_bench [--benchmark_min_time=3s]
#include <benchmark/benchmark.h>

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/client_session.hpp"
#include "platform/mcp/process.hpp"
#include "platform/mcp/sse_client.hpp"
#include "platform/mcp/stdio_client.hpp"
#include "platform/mcp/streamable_http_client.hpp"

namespace {

// The source tree from the build's own record of it, not from __FILE__ (relative to the build
// folder when ccache rewrites paths, so it would depend on where the bench is started from).
const std::filesystem::path REPO = std::filesystem::path(TAVREN_BENCH_SOURCE_DIR).parent_path();
const std::string PEERS = (REPO / "tests/integration/peers").string();
const std::string EVERYTHING = PEERS + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string LOOPBACK = "file://" + (REPO / "tests/integration/mcp/loopback.mjs").string();
const std::string QUIET = "file://" + (REPO / "bench/mcp_bench_quiet.mjs").string();
constexpr double TS_SECONDS = 3.0;

bool peers_installed() { return std::filesystem::exists(EVERYTHING); }

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// server-everything over HTTP (`mode` "streamableHttp" at /mcp, or "sse" at /sse) on a loopback
// port; its output is drained so that it never blocks on a full pipe.
struct HttpPeer {
  std::unique_ptr<mcp::Process> process;
  host::TaskHandle<void> drain;
  std::string url;
};

host::Task<HttpPeer> start_http_peer(std::string mode) {
  const std::string path = mode == "sse" ? "/sse" : "/mcp";
  HttpPeer peer;
  mcp::ProcessOptions options;
  options.command = "node";
  options.args = {"--import", LOOPBACK, "--import", QUIET, EVERYTHING, mode};
  peer.process = mcp::Process::spawn(host::current_executor(), options);
  while (auto line = co_await peer.process->stdout_reader()->read_line()) {
    try {
      auto v = host::parse_json(*line);
      if (v.is_object() && v.as_object().contains("listening")) {
        peer.url = "http://127.0.0.1:" + std::to_string(v.as_object().at("listening").to_number<int>()) + path;
        break;
      }
    } catch (const std::exception&) {
    }
  }
  if (peer.url.empty()) throw host::RuntimeError("server-everything did not start");
  peer.drain = host::create_task([](mcp::Process* p) -> host::Task<void> {
    while (co_await p->stdout_reader()->read_line()) {
    }
  }(peer.process.get()));
  co_return peer;
}

host::Task<void> stop_http_peer(HttpPeer& peer) {
  co_await peer.process->terminate(1.0);
  peer.drain.cancel();
}

host::Task<void> measure(benchmark::State& state, mcp::ClientTransport& transport) {
  auto streams = co_await transport.enter();
  mcp::ClientSession session(streams.read, streams.write);
  co_await session.enter();
  co_await session.initialize();
  host::JsonObject args{{"message", "bench"}};
  for (int i = 0; i < 200; ++i) (void)co_await session.call_tool("echo", args);  // warm-up
  double cpu_start = process_cpu_seconds();
  rusage usage_start{};
  getrusage(RUSAGE_SELF, &usage_start);
  for (auto _ : state) {
    auto result = co_await session.call_tool("echo", args);
    benchmark::DoNotOptimize(result);
  }
  double cpu = process_cpu_seconds() - cpu_start;
  rusage usage_end{};
  getrusage(RUSAGE_SELF, &usage_end);
  const double calls = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // Where the client's CPU goes: the kernel's share (socket I/O, waking up) apart from ours.
  state.counters["system_us_per_call"] = (seconds(usage_end.ru_stime) - seconds(usage_start.ru_stime)) * 1e6 / calls;
  state.counters["switches_per_call"] =
      static_cast<double>(usage_end.ru_nvcsw - usage_start.ru_nvcsw + usage_end.ru_nivcsw - usage_start.ru_nivcsw) / calls;
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
  // The client's own CPU per call, apart from the server's.
  state.counters["client_cpu_us_per_call"] = cpu * 1e6 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  co_await session.exit();
  co_await transport.exit();
}

void BM_OurClient_Stdio(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("npm peers missing: run scripts/setup");
  host::run_blocking([&]() -> host::Task<void> {
    mcp::StdioServerParameters p;
    p.command = "node";
    p.args = {EVERYTHING, "stdio"};
    auto transport = mcp::stdio_client(p);
    co_await measure(state, *transport);
  }());
}

void BM_OurClient_StreamableHttp(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("npm peers missing: run scripts/setup");
  host::run_blocking([&]() -> host::Task<void> {
    auto peer = co_await start_http_peer("streamableHttp");
    mcp::StreamableHttpParameters p;
    p.url = peer.url;
    auto transport = mcp::streamablehttp_client(p);
    co_await measure(state, *transport);
    co_await stop_http_peer(peer);
  }());
}

void BM_OurClient_Sse(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("npm peers missing: run scripts/setup");
  host::run_blocking([&]() -> host::Task<void> {
    auto peer = co_await start_http_peer("sse");
    mcp::SseClientParameters p;
    p.url = peer.url;
    auto transport = mcp::sse_client(p);
    co_await measure(state, *transport);
    co_await stop_http_peer(peer);
  }());
}

// Runs the TypeScript client's loop once and reports its rate.
void run_ts(benchmark::State& state, const std::string& kind) {
  if (!peers_installed()) return state.SkipWithError("npm peers missing: run scripts/setup");
  double rate = 0;
  double cpu_per_call = 0;
  host::run_blocking([&]() -> host::Task<void> {
    HttpPeer peer;
    std::string target = EVERYTHING;
    if (kind != "stdio") {
      peer = co_await start_http_peer(kind == "sse" ? "sse" : "streamableHttp");
      target = peer.url;
    }
    mcp::ProcessOptions options;
    options.command = "node";
    options.args = {(REPO / "bench/mcp_bench_node.mjs").string(), kind, target, std::to_string(TS_SECONDS)};
    options.cwd = PEERS;
    auto node = mcp::Process::spawn(host::current_executor(), options);
    for (auto _ : state) {
      while (auto line = co_await node->stdout_reader()->read_line()) {
        try {
          auto v = host::parse_json(*line);
          if (v.is_object() && v.as_object().contains("calls_per_second")) {
            rate = v.as_object().at("calls_per_second").to_number<double>();
            cpu_per_call = v.as_object().at("client_cpu_us_per_call").to_number<double>();
          }
        } catch (const std::exception&) {
        }
      }
    }
    (void)co_await node->wait(10.0);
    if (peer.process) co_await stop_http_peer(peer);
  }());
  if (rate <= 0) return state.SkipWithError("the TypeScript client did not report");
  state.counters["calls_per_second"] = rate;
  state.counters["client_cpu_us_per_call"] = cpu_per_call;
}

void BM_TsSdkClient_Stdio(benchmark::State& state) { run_ts(state, "stdio"); }
void BM_TsSdkClient_StreamableHttp(benchmark::State& state) { run_ts(state, "streamable-http"); }
void BM_TsSdkClient_Sse(benchmark::State& state) { run_ts(state, "sse"); }

BENCHMARK(BM_OurClient_Stdio)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TsSdkClient_Stdio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurClient_StreamableHttp)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TsSdkClient_StreamableHttp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurClient_Sse)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TsSdkClient_Sse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
