// message/stream tasks per second for a weather agent served over A2A: each task is one
// streamed request through the HTTP server, the request handler, the LangGraph executor and a
// ReAct agent whose in-process model makes one weather tool call and then answers (no HTTP to
// the model). 32 clients run at once, each on its own connection, one task after another; the
// benchmark reports tasks per second and latency percentiles of whole tasks.
//
//   build/default/bench/tavren_agents_a2a_server_bench
#include "tavren_agents/agent/langchain_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/codec.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/client.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
// The model of the weather examples' tests (header only; the bench links the library alone).
#include "../examples/testing/weather_model.hpp"

namespace {

using namespace tavren_agents;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kTasksPerClient = 25;

std::shared_ptr<agent::BaseAgent> weather_agent() {
  host::JsonObject city{{"type", "string"}};
  host::JsonObject schema{{"type", "object"}, {"properties", host::JsonObject{{"city", city}}},
                          {"required", host::JsonArray{"city"}}};
  agent::LangGraphReactAgentOptions options;
  options.name = "WeatherAgentLangChain";
  options.instruction = "You are a weather agent.";
  options.model.value = tavren_inference::LMInvokerPtr(std::make_shared<examples::testing::WeatherModel>());
  options.tools = {langchain_core::tool("weather_tool", "Gets the weather for a specified city.", schema,
                                        [](host::JsonObject) { return std::string("32°C, Partly cloudy"); })};
  return agent::BaseLangGraphAgent::create<agent::LangChainAgent>(std::move(options));
}

::a2a::AgentCard bench_card(std::string url) {
  ::a2a::AgentCard card;
  card.name = "WeatherAgentLangChain";
  card.description = "bench";
  card.url = std::move(url);
  card.version = "1.0.0";
  card.capabilities.streaming = true;
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  return card;
}

// The server on a loop thread of its own until `stop` is set.
class ServerThread {
 public:
  ServerThread() {
    std::promise<std::string> url;
    auto ready = url.get_future();
    thread_ = std::thread([this, url = std::move(url)]() mutable {
      host::run_blocking([&]() -> host::Task<void> {
        net::HttpServer server(co_await boost::asio::this_coro::executor);
        server.listen("127.0.0.1", 0);
        auto served = weather_agent();
        agent::A2AWebApplication app = served->to_a2a(bench_card(server.base_url()));
        server.add_routes(std::move(app.routes));
        url.set_value(server.base_url());
        while (!stop_.load()) co_await host::sleep(0.05);
        co_await server.stop();
      }());
    });
    url_ = ready.get();
  }
  ~ServerThread() {
    stop_.store(true);
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string url_;
};

// One client: its tasks one after another; appends each task's seconds, counts failures.
host::Task<void> client_run(std::string url, int tasks, std::vector<double>& latencies, int& failures) {
  ::a2a::A2AClient client(net::HttpClient(), bench_card(url));
  for (int i = 0; i < tasks; ++i) {
    ::a2a::SendStreamingMessageRequest request;
    request.id = i;
    request.params.message.role = ::a2a::Role::user;
    request.params.message.message_id = host::uuid4();
    request.params.message.parts.push_back(::a2a::TextPart{"What is the weather in Jakarta?", std::nullopt});
    const auto start = Clock::now();
    bool completed = false;
    auto events = client.send_message_streaming(std::move(request));
    while (auto item = co_await events.next()) {
      if (!item->result) continue;
      if (const auto* status = std::get_if<::a2a::TaskStatusUpdateEvent>(&*item->result))
        completed = completed || (status->final && status->status.state == ::a2a::TaskState::completed);
    }
    latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!completed) ++failures;
  }
}

void BM_MessageStreamWeatherTasks(benchmark::State& state) {
  // Debug-free logging: the level check keeps the agent's info lines off the measured path.
  utils::LoggerManager::instance().set_level(host::LogLevel::WARNING);
  ServerThread server;
  std::vector<double> all;
  int failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<int> failed(kClients, 0);
    const auto start = Clock::now();
    host::run_blocking([&]() -> host::Task<void> {
      std::vector<host::Task<void>> clients;
      for (int c = 0; c < kClients; ++c) clients.push_back(client_run(server.url(), kTasksPerClient, latencies[c], failed[c]));
      co_await host::gather(std::move(clients));
    }());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    for (int c = 0; c < kClients; ++c) {
      all.insert(all.end(), latencies[c].begin(), latencies[c].end());
      failures += failed[c];
    }
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] * 1e3; };
  state.counters["tasks_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["failed"] = failures;
}

BENCHMARK(BM_MessageStreamWeatherTasks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
