// The LangGraph executor over a graph agent whose A2A stream is scripted: what reaches the agent
// (query, thread, metadata), how event metadata accumulates, and how failures end the task.
#include "tavren_agents/agent/langgraph_react_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "tavren_agents/a2a/server/langgraph_executor.hpp"
// The package header, which nothing else compiles: it publishes this executor and the ADK one.
#include "tavren_agents/a2a/server.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/a2a/server/testing/scripted_stream.hpp"

namespace tavren_agents::a2a::server {
namespace {

using testing::describe;
using testing::drain;
using testing::event_of;
using testing::request;

// A graph agent whose A2A stream yields a fixed list of events and records what it was called with.
class ScriptedGraphAgent : public agent::LangGraphReactAgent {
 public:
  std::vector<types::A2AEvent> events;
  bool fail_at_start = false;
  std::string seen_query;
  host::JsonObject seen_kwargs;

  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override {
    seen_query = query;
    seen_kwargs = kwargs;
    return host::make_generator<host::JsonObject>([this](host::Yield<host::JsonObject> yield) -> host::Task<> {
      if (fail_at_start) throw host::RuntimeError("boom");
      for (const auto& event : events) {
        host::JsonObject copy = event;
        co_await yield(std::move(copy));
      }
    });
  }

 protected:
  friend class agent::BaseLangGraphAgent;
  using agent::LangGraphReactAgent::LangGraphReactAgent;
};

std::shared_ptr<ScriptedGraphAgent> make_agent(std::string thread_id_key = "thread_id") {
  agent::LangGraphReactAgentOptions options;
  options.name = "scripted";
  options.model.value = tavren_inference::LMInvokerPtr(std::make_shared<tavren_inference::ScriptedLMInvoker>());
  options.thread_id_key = std::move(thread_id_key);
  return agent::BaseLangGraphAgent::create<ScriptedGraphAgent>(std::move(options));
}

std::vector<::a2a::Event> run_task(LangGraphA2AExecutor& executor, std::optional<host::JsonObject> metadata) {
  return net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("weather?", "t1", "c1", metadata);
    co_await executor.execute(context, queue);
    co_return drain(queue);
  });
}

TEST(LangGraphA2AExecutorTest, AcceptsOnlyGraphAgents) {
  try {
    LangGraphA2AExecutor executor(nullptr);
    ADD_FAILURE() << "constructed without an agent";
  } catch (const host::TypeError& e) {
    EXPECT_STREQ(e.what(), "Expected langgraph_agent_instance to be BaseLangGraphAgent, got NoneType");
  }
  auto agent = make_agent();
  LangGraphA2AExecutor executor(agent);
  EXPECT_EQ(executor.agent, agent);
}

TEST(LangGraphA2AExecutorTest, NamesTheThreadAfterTheTaskAndPassesMetadataOnlyWhenGiven) {
  auto agent = make_agent("conversation");
  agent->events = {event_of("final_response", "ok")};
  LangGraphA2AExecutor executor(agent);
  run_task(executor, std::nullopt);
  EXPECT_EQ(agent->seen_query, "weather?");
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"conversation":"t1"}})");
  host::JsonObject metadata;
  metadata["a"] = 1;
  run_task(executor, metadata);
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"conversation":"t1"},"metadata":{"a":1}})");
  net::testing::run([&]() -> host::Task<void> {
    ::a2a::EventQueue queue;
    ::a2a::TaskUpdater updater(queue, "t2", "c1");
    co_await executor._process_stream("weather?", updater, "t2", "c1", queue);
  });
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"conversation":"t2"}})");
}

TEST(LangGraphA2AExecutorTest, EventMetadataAccumulatesOverTheStream) {
  auto agent = make_agent();
  host::JsonObject b;
  b["b"] = 2;
  host::JsonObject a3;
  a3["a"] = 3;
  host::JsonObject first = event_of("tool_call", "one");
  first["metadata"] = b;
  host::JsonObject second = event_of("tool_call", "two");
  host::JsonObject third = event_of("tool_call", "three");
  third["metadata"] = a3;
  agent->events = {first, second, third, event_of("final_response", "done")};
  LangGraphA2AExecutor executor(agent);
  host::JsonObject request_metadata;
  request_metadata["a"] = 1;
  auto events = run_task(executor, request_metadata);
  std::vector<std::string> seen;
  for (const auto& event : events) {
    const auto* status = std::get_if<::a2a::TaskStatusUpdateEvent>(&event);
    if (!status || status->status.state != ::a2a::TaskState::working || !status->metadata) continue;
    host::JsonObject shown = *status->metadata;
    shown.erase("time");
    if (!shown.empty()) seen.push_back(host::to_json_text(shown));
  }
  // The event's own metadata wins over what was gathered.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"a":3,"b":2})"}));
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs.at("metadata")), R"({"a":1})");
}

TEST(LangGraphA2AExecutorTest, AStreamThatFailsEndsTheTaskOnceWithItsError) {
  auto agent = make_agent();
  agent->fail_at_start = true;
  LangGraphA2AExecutor executor(agent);
  auto lines = describe(run_task(executor, std::nullopt));
  EXPECT_EQ(lines, (std::vector<std::string>{"status submitted", "status working",
                                             "status failed FINAL Error during streaming: boom"}));
  EXPECT_TRUE(executor._active_tasks.empty());
}

}  // namespace
}  // namespace tavren_agents::a2a::server
