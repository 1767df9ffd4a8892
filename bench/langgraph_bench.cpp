// Super-steps of a two-node tool loop (model node, tools node) over a conversation of 20
// messages: the model always asks for a no-op tool and both nodes reuse their message ids, so
// the conversation keeps its size while the loop runs until the last step its recursion limit
// allows.
#include <benchmark/benchmark.h>

#include "host/task.hpp"
#include "platform/langchain_core/chat_model.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langgraph/compiled_state_graph.hpp"

namespace {

using host::Json;
using host::JsonObject;
using namespace langchain_core;
using namespace langgraph;

// Answers every call with the same tool call, under the same message id.
class AlwaysCallsTool : public BaseChatModel {
 protected:
  host::Task<AIMessage> _agenerate(const std::vector<MessagePtr>&, const std::vector<JsonObject>&,
                                   const RunnableConfig&) override {
    AIMessage answer(Json(""), {make_tool_call("noop", {}, "call-1")}, make_usage_metadata(10, 2));
    answer.id = "ai-answer";
    co_return answer;
  }
};

CompiledGraphPtr tool_loop() {
  auto model = std::make_shared<AlwaysCallsTool>();
  std::vector<ToolPtr> tools{tool("noop", "Does nothing.", make_args_schema({}), [](JsonObject) { return "ok"; })};
  StateSchema schema("AgentState");
  schema.channel("messages", add_messages).managed("is_last_step", IsLastStep);
  StateGraph graph(schema);
  graph.add_node("agent", [model, tools](const State& state, const RunnableConfig& config) -> host::Task<StateUpdate> {
    std::vector<MessagePtr> messages = messages_from_json(state.values.at("messages"));
    AIMessage answer = co_await model->bind_tools(tools)->ainvoke(std::move(messages), config);
    JsonObject update;
    update["messages"] = host::JsonArray{answer.to_json()};
    co_return update;
  });
  graph.add_node("tools", [tools](const State& state, const RunnableConfig& config) -> host::Task<StateUpdate> {
    // Answers replace their predecessors in place, so the model's answer stands before the last
    // tool message: take the last AI message.
    const auto& all = state.values.at("messages").as_array();
    auto it = all.end();
    while (it != all.begin() && (it - 1)->at("type") != "ai") --it;
    MessagePtr last = message_from_json(*(it - 1));
    std::vector<host::TaskHandle<ToolOutput>> calls;
    for (const auto& call : message_as<AIMessage>(last)->tool_calls)
      calls.push_back(host::create_task(tools[0]->ainvoke(call.at("args"), config)));
    host::JsonArray results;
    for (auto& c : calls) {
      ToolOutput out = co_await c.result();
      ToolMessage message(out.value(), "call-1");
      message.id = "tool-answer";
      results.emplace_back(message.to_json());
    }
    JsonObject update;
    update["messages"] = std::move(results);
    co_return update;
  });
  graph.add_conditional_edges("agent", [](const State& state) {
    return state.get("is_last_step")->as_bool() ? std::string(END) : std::string("tools");
  });
  graph.add_edge("tools", "agent");
  graph.set_entry_point("agent");
  return graph.compile();
}

State conversation_of_20() {
  host::JsonArray messages;
  SystemMessage system(Json("You are a helpful assistant."));
  system.id = "s0";
  messages.emplace_back(system.to_json());
  for (int i = 0; i < 8; ++i) {
    HumanMessage q(Json("question number " + std::to_string(i) + " about the weather in some city"));
    q.id = "h" + std::to_string(i);
    AIMessage a(Json("an answer of moderate length to question " + std::to_string(i)));
    a.id = "a" + std::to_string(i);
    a.response_metadata["finish_reason"] = "stop";
    messages.emplace_back(q.to_json());
    messages.emplace_back(a.to_json());
  }
  HumanMessage last(Json("and now call the tool"));
  last.id = "h-last";
  messages.emplace_back(last.to_json());
  AIMessage placeholder(Json(""), {make_tool_call("noop", {}, "call-1")});
  placeholder.id = "ai-answer";
  messages.emplace_back(placeholder.to_json());  // replaced in place by every model answer
  ToolMessage tool_placeholder(Json("ok"), "call-1");
  tool_placeholder.id = "tool-answer";
  messages.emplace_back(tool_placeholder.to_json());  // replaced in place by every tool answer
  JsonObject values;
  values["messages"] = std::move(messages);
  return State(std::move(values));
}

void BM_ToolLoopSuperStep(benchmark::State& bench) {
  const int steps = static_cast<int>(bench.range(0));
  auto app = tool_loop();
  State input = conversation_of_20();
  RunnableConfig config(JsonObject{{"recursion_limit", steps}});
  for (auto _ : bench) {
    State out = host::run_blocking(app->ainvoke(input, config));
    benchmark::DoNotOptimize(out);
  }
  bench.SetItemsProcessed(bench.iterations() * steps);
  bench.counters["us_per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
}
// 101 steps: 51 model steps and 50 tool steps (the run ends on the model's last allowed step).
BENCHMARK(BM_ToolLoopSuperStep)->Arg(101)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
