// The cost of one MCP tool call through an agent's MCP client made from a served io thread (a
// loop run by a thread of its own, as a server's io threads are), to an MCP server over
// streamable HTTP in this process on a loop of its own. The client is initialised from that io
// thread, as the first served request would. Run from build/default:
//   bench/tavren_agents_mcp_client_bench [--benchmark_min_time=3s]
#include <benchmark/benchmark.h>

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <thread>

#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"

namespace {

class Client : public tavren_agents::mcp::client::BaseMCPClient {
 public:
  explicit Client(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
};

// A loop run by a thread of its own until the object goes.
class LoopThread {
 public:
  LoopThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    thread_.join();
  }
  host::Executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

void BM_ClientCallFromAnIoThread(benchmark::State& state) {
  LoopThread server_loop;
  LoopThread io;
  ::mcp::FastMCP server("bench");
  server.tool("echo", "Echoes.", host::JsonObject{{"type", "object"}},
              [](host::JsonObject args) -> host::Task<::mcp::CallToolResult> {
                co_return ::mcp::CallToolResult::text(host::py_str(args.at("message")));
              });
  host::run_blocking([&]() -> host::Task<void> {
    host::AsyncEvent listening;
    std::uint16_t port = 0;
    auto serving = host::create_task(server_loop.executor(),
                                     server.run_http("streamable-http", "127.0.0.1", 0, [&](std::uint16_t p) {
                                       port = p;
                                       listening.set();
                                     }));
    co_await host::wait_for(listening.wait(), 10.0);
    Client client(tavren_tools::MCPServerMap{
        {"bench", tavren_tools::MCPConfiguration(host::JsonObject{
                      {"url", "http://127.0.0.1:" + std::to_string(port)}, {"transport", "streamable-http"}})}});
    co_await host::run_on(io.executor(), [](Client& c, benchmark::State& s) -> host::Task<void> {
      co_await c.initialize();
      host::JsonObject args{{"message", "hi"}};
      for (auto _ : s) benchmark::DoNotOptimize(co_await c.call_tool("bench", "echo", args));
      co_await c.cleanup();
    }(client, state));
    serving.cancel();
    try {
      co_await serving.result();
    } catch (const host::CancelledError&) {
    }
  }());
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ClientCallFromAnIoThread)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
