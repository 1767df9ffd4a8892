// Delegation benchmark: one delegation tool call whose sub-agent streams 10 000 tool events (tool
// calls and tool results in turn, as a busy sub-agent does), each re-shaped, given its step id and
// links and written to the parent graph's stream writer. Reports forwarded events per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/step_counter.hpp"

namespace {

using tavren_agents::utils::langgraph::tool_managers::DelegationToolManager;

constexpr int kEvents = 10000;

// A sub-agent whose stream is `count` tool events and one final answer.
class BusyAgent : public tavren_agents::agent::BaseAgent {
 public:
  // options() has to be static because it runs for the base class before any member of this
  // object, count_ included, is initialised.
  explicit BusyAgent(int count) : BaseAgent(options()), count_(count) {}

  host::Json run(std::string, host::JsonObject) override { return host::JsonObject{{"output", ""}}; }
  host::Task<host::Json> arun(std::string, host::JsonObject) override { co_return host::JsonObject{{"output", ""}}; }
  host::AsyncGenerator<host::Json> arun_stream(std::string, host::JsonObject) override {
    // The lone co_return makes the lambda a coroutine that finishes without yielding, so this
    // stream is empty.
    return host::make_generator<host::Json>([](host::Yield<host::Json>) -> host::Task<> { co_return; });
  }
  void register_a2a_agents(std::vector<a2a::AgentCard>) override {}

  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string, host::JsonObject) override {
    // The count is captured by value, so the generator body does not reach back into the agent
    // while it runs.
    return host::make_generator<host::JsonObject>([count = count_](host::Yield<host::JsonObject> yield) -> host::Task<> {
      for (int i = 0; i < count; ++i) {
        // Even positions are calls and odd ones results, so 10000 events make 5000 pairs. All
        // pairs carry the same id, call_1.
        host::JsonObject event = i % 2 == 0 ? tool_call() : tool_result();
        co_await yield(std::move(event));
      }
      // Comes on top of the count events, so the stream yields count + 1 in total. The benchmark
      // expects exactly kEvents at the writer, which means this one must not be counted there.
      host::JsonObject final_event{{"event_type", "final_response"}, {"content", "done"}, {"is_final", true}};
      co_await yield(std::move(final_event));
    });
  }

 private:
  static tavren_agents::agent::BaseAgentOptions options() {
    tavren_agents::agent::BaseAgentOptions o;
    o.name = "BusyAgent";
    o.instruction = "works";
    return o;
  }
  static host::JsonObject tool_call() {
    return host::JsonObject{
        {"event_type", "tool_call"},
        {"content", "calling"},
        {"metadata", {{"agent_name", "BusyAgent"}, {"kind", "agent_thinking_step"}, {"status", "running"}}},
        {"tool_info",
         {{"tool_calls", host::JsonArray{host::JsonObject{{"id", "call_1"}, {"name", "calculator"}, {"args", {{"x", 1}}}}}},
          {"status", "running"}}},
        {"is_final", false}};
  }
  static host::JsonObject tool_result() {
    return host::JsonObject{{"event_type", "tool_result"},
                            {"content", "done"},
                            {"metadata", {{"agent_name", "BusyAgent"}, {"step_id", "calc_done_1"}}},
                            {"tool_info", {{"id", "call_1"}, {"name", "calculator"}, {"output", "2"}}},
                            {"is_final", false}};
  }

  int count_;
};

// Runs one delegation and returns how many events reached the writer. The agent is taken by value,
// so moving it into the call leaves the caller's pointer intact for the next iteration.
host::Task<std::size_t> delegate_once(DelegationToolManager& manager, std::shared_ptr<BusyAgent> agent) {
  (void)tavren_agents::utils::get_next_step_number();
  // Shared with the writer's lambda, so the counter lives as long as the writer does, even if
  // something holds the writer after this coroutine ends.
  auto forwarded = std::make_shared<std::size_t>(0);
  auto writer = std::make_shared<const langgraph::StreamWriter>([forwarded](host::Json event) {
    benchmark::DoNotOptimize(event);
    ++*forwarded;
  });
  // The writer has to be in place before the delegation starts, since events are written while the
  // call runs. The token is kept to undo the setting once the answer has arrived.
  host::ContextToken token = langgraph::detail::set_stream_writer(writer);
  langchain_core::RunnableConfig config(
      host::JsonObject{{"configurable", {{"thread_id", "bench"}, {"parent_step_id", "parent_call_001"}}}});
  auto call = manager.delegate_to_agent_streaming(std::move(agent), "work", std::move(config));
  langchain_core::ToolOutput answer = co_await std::move(call);
  benchmark::DoNotOptimize(answer);
  langgraph::detail::reset_stream_writer(token);
  co_return *forwarded;
}

void BM_ForwardSubAgentEvents(benchmark::State& state) {
  auto agent = std::make_shared<BusyAgent>(kEvents);
  DelegationToolManager manager;
  manager.register_resources({agent});
  std::size_t forwarded = 0;
  // Each iteration assigns a fresh count instead of adding to it, so the check below compares the
  // last iteration's count with kEvents.
  for (auto _ : state) forwarded = host::run_blocking(delegate_once(manager, agent));
  if (forwarded != static_cast<std::size_t>(kEvents)) state.SkipWithError("not every event was forwarded");
  // Counts forwarded tool events, not delegations: 3 iterations give 30000 items. The final answer
  // is left out.
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["events_per_call"] = static_cast<double>(kEvents);
}
BENCHMARK(BM_ForwardSubAgentEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
