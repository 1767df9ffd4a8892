// A2A stream benchmark: a ReAct agent over a scripted LM invoker runs a 10-step tool loop (ten
// answers that call one tool, then the final answer) and the whole run is read through
// arun_a2a_stream. The model and the tool answer at once, so the time is the framework's own:
// graph, model and tool nodes, and the stream's conversion into events. Reports time per tool
// step; the same run through arun beside it shows what the stream adds. The invoker keeps no
// record of its calls (the test invoker copies every request it gets, which would be the
// benchmark's own cost, growing with every run).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/scripted_script.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace {

namespace ti = tavren_inference;
using tavren_agents::agent::BaseLangGraphAgent;
using tavren_agents::agent::LangGraphReactAgent;
using tavren_agents::agent::LangGraphReactAgentOptions;

constexpr int kSteps = 10;

// Answers from its script at once and remembers nothing.
class AnsweringInvoker final : public ti::BaseLMInvoker {
 public:
  AnsweringInvoker() : BaseLMInvoker(ti::ModelId(ti::ModelProvider::OPENAI, "scripted-model"), no_retries()) {}
  ti::ScriptedScript& script() noexcept { return script_; }

 protected:
  host::Task<ti::LMOutput> _invoke(const Request&) override {
    ti::ScriptedResponse response = script_.next("bench");
    co_return ti::LMOutput{std::move(response.text), std::move(response.tool_calls), response.usage};
  }

 private:
  static ti::LMInvokerConfig no_retries() {
    ti::LMInvokerConfig config;
    tavren_core::RetryConfig none;
    none.max_retries = 0;
    config.retry_config = none;
    return config;
  }
  ti::ScriptedScript script_;
};

std::shared_ptr<LangGraphReactAgent> make_agent() {
  tavren_agents::utils::LoggerManager::instance().set_level(host::LogLevel::WARNING);
  auto invoker = std::make_shared<AnsweringInvoker>();
  // Every run: kSteps answers that call the tool, then the final answer.
  invoker->script().set_responder([](std::size_t call) {
    if (call % (kSteps + 1) == kSteps) return ti::ScriptedResponse::answer("All done.", ti::TokenUsage{40, 10});
    ti::ToolCall tool_call{"call_" + std::to_string(call), "lookup", host::JsonObject{{"key", static_cast<int>(call)}}};
    return ti::ScriptedResponse::calls({tool_call}, ti::TokenUsage{30, 5});
  });
  langchain_core::StructuredTool::Options tool;
  tool.name = "lookup";
  tool.description = "Looks a key up.";
  tool.args_schema = host::JsonObject{{"type", "object"}};
  tool.func = [](host::JsonObject args, const langchain_core::ToolRunContext&) {
    return langchain_core::ToolOutput(host::Json("value of " + host::to_json_text(args["key"])));
  };
  LangGraphReactAgentOptions options;
  options.name = "bench";
  options.model = invoker;
  options.tools = {langchain_core::StructuredTool::from_function(std::move(tool))};
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

host::JsonObject thread(int n) {
  return host::JsonObject{{"configurable", host::JsonObject{{"thread_id", "bench-" + std::to_string(n)}}}};
}

host::Task<> stream_runs(benchmark::State& state, std::shared_ptr<LangGraphReactAgent> agent) {
  int n = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    auto stream = agent->arun_a2a_stream("look everything up", thread(++n));
    while (auto event = co_await stream.next()) ++events;
  }
  state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

host::Task<> plain_runs(benchmark::State& state, std::shared_ptr<LangGraphReactAgent> agent) {
  int n = 0;
  for (auto _ : state) {
    host::JsonObject kwargs = thread(++n);
    host::Json result = co_await agent->arun("look everything up", std::move(kwargs));
    benchmark::DoNotOptimize(result);
  }
}

void set_step_counter(benchmark::State& state) {
  // Seconds per tool step (reported in microseconds).
  state.counters["time_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSteps,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_A2AStreamToolLoop(benchmark::State& state) {
  auto agent = make_agent();
  host::run_blocking(stream_runs(state, agent));
  set_step_counter(state);
}
BENCHMARK(BM_A2AStreamToolLoop)->Unit(benchmark::kMicrosecond);

void BM_ArunToolLoop(benchmark::State& state) {
  auto agent = make_agent();
  host::run_blocking(plain_runs(state, agent));
  set_step_counter(state);
}
BENCHMARK(BM_ArunToolLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
