// The Langflow executor: which agents it takes, what reaches the agent's stream, how event
// metadata accumulates, where reading stops and how failures end the task; and end to end,
// a Langflow agent served through to_a2a on loopback and called with our A2A connector.
#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
// (the agent headers first: they name the SDK inside tavren_agents)
#include "tavren_agents/a2a/server/langflow_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_store.hpp"
#include "net/testing/async_test.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/a2a/server/testing/scripted_stream.hpp"
#include "tavren_agents/agent/agent_executor_mapping.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::a2a::server {
namespace {

using clients::langflow::testing::FakeLangflowServer;
using testing::describe;
using testing::drain;
using testing::event_of;
using testing::request;

agent::LangflowAgentOptions options_for(std::string base_url = "http://127.0.0.1:1") {
  agent::LangflowAgentOptions options;
  options.name = "flow";
  options.flow_id = "flow-1";
  options.base_url = std::move(base_url);
  options.api_key = "key";
  return options;
}

// A Langflow agent whose A2A stream is scripted and records what it was called with.
class ScriptedLangflowAgent : public agent::LangflowAgent {
 public:
  ScriptedLangflowAgent() : agent::LangflowAgent(options_for()) {}

  std::vector<types::A2AEvent> events;
  bool fail_after_events = false;
  int events_read = 0;
  std::string seen_query;
  host::JsonObject seen_kwargs;

  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override {
    seen_query = query;
    seen_kwargs = kwargs;
    return host::make_generator<host::JsonObject>([this](host::Yield<host::JsonObject> yield) -> host::Task<> {
      for (const auto& event : events) {
        ++events_read;
        host::JsonObject copy = event;
        co_await yield(std::move(copy));
      }
      if (fail_after_events) throw host::RuntimeError("boom");
    });
  }
};

std::vector<::a2a::Event> run_task(LangflowA2AExecutor& executor, std::optional<host::JsonObject> metadata) {
  return net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("story?", "t1", "c1", metadata);
    co_await executor.execute(context, queue);
    co_return drain(queue);
  });
}

TEST(LangflowA2AExecutorTest, AcceptsOnlyLangflowAgents) {
  auto check = [](std::shared_ptr<agent::BaseAgent> candidate, const std::string& expected) {
    try {
      LangflowA2AExecutor executor(std::move(candidate));
      ADD_FAILURE() << "constructed";
    } catch (const host::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  };
  check(nullptr, "Expected LangflowAgent instance, got NoneType");
  agent::LangGraphReactAgentOptions graph;
  graph.name = "graph";
  graph.model.value = tavren_inference::LMInvokerPtr(std::make_shared<tavren_inference::ScriptedLMInvoker>());
  check(agent::BaseLangGraphAgent::create<agent::LangGraphReactAgent>(std::move(graph)),
        "Expected LangflowAgent instance, got LangGraphReactAgent");

  utils::testing::LogCapture logs("tavren_agents.a2a.server.langflow_executor");
  auto subclass = std::make_shared<ScriptedLangflowAgent>();
  LangflowA2AExecutor executor(subclass);
  EXPECT_EQ(executor.agent, subclass);
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Initialized LangflowA2AExecutor for agent 'flow'"));
  // The executor table builds this executor for the class name.
  auto built = agent::agent_executor_factory("LangflowAgent")(subclass);
  EXPECT_EQ(std::dynamic_pointer_cast<LangflowA2AExecutor>(built)->agent, subclass);

  host::JsonObject first = executor._get_configurable_kwargs("t1");
  EXPECT_EQ(host::to_json_text(first), R"({"configurable":{"thread_id":"t1"}})");
}

TEST(LangflowA2AExecutorTest, TheTaskIsTheSessionAndMetadataIsPassedOnlyWhenGiven) {
  auto agent = std::make_shared<ScriptedLangflowAgent>();
  agent->events = {event_of("final_response", "ok")};
  LangflowA2AExecutor executor(agent);
  run_task(executor, std::nullopt);
  EXPECT_EQ(agent->seen_query, "story?");
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"thread_id":"t1"}})");
  run_task(executor, host::JsonObject{});
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"thread_id":"t1"}})");
  host::JsonObject metadata;
  metadata["a"] = 1;
  run_task(executor, metadata);
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"thread_id":"t1"},"metadata":{"a":1}})");
}

TEST(LangflowA2AExecutorTest, EventMetadataAccumulatesAndReadingStopsAtTheFinalResponse) {
  auto agent = std::make_shared<ScriptedLangflowAgent>();
  types::A2AEvent first = event_of("status_update", "one");
  first["metadata"] = host::JsonObject{{"b", 2}};
  types::A2AEvent second = event_of("status_update", "two");
  second["metadata"] = host::JsonObject{};
  types::A2AEvent third = event_of("final_response", "done");
  third["metadata"] = host::JsonObject{{"a", 3}};
  agent->events = {first, second, third, event_of("status_update", "never read")};
  LangflowA2AExecutor executor(agent);
  host::JsonObject request_metadata;
  request_metadata["a"] = 1;
  auto events = run_task(executor, request_metadata);
  EXPECT_EQ(agent->events_read, 3);
  // Status updates carry their own metadata; the answer artifact carries what was gathered.
  std::vector<std::string> gathered;
  for (const auto& event : events) {
    const auto* artifact = std::get_if<::a2a::TaskArtifactUpdateEvent>(&event);
    if (!artifact || !artifact->metadata) continue;
    host::JsonObject shown = *artifact->metadata;
    shown.erase("time");
    gathered.push_back(host::to_json_text(shown));
  }
  EXPECT_EQ(gathered, (std::vector<std::string>{R"({"a":3,"b":2})"}));
  EXPECT_EQ(host::to_json_text(agent->seen_kwargs.at("metadata")), R"({"a":1})");
  EXPECT_TRUE(describe(events).back().starts_with("status completed FINAL"));
}

TEST(LangflowA2AExecutorTest, AStreamThatFailsEndsTheTaskWithItsError) {
  auto agent = std::make_shared<ScriptedLangflowAgent>();
  agent->events = {event_of("status_update", "working on it")};
  agent->fail_after_events = true;
  LangflowA2AExecutor executor(agent);
  utils::testing::LogCapture logs("tavren_agents.a2a.server.langflow_executor");
  auto lines = describe(run_task(executor, std::nullopt));
  EXPECT_EQ(lines.back(), "status failed FINAL Error during Langflow execution: boom");
  EXPECT_TRUE(logs.contains(host::LogLevel::ERROR, "Error during Langflow agent streaming for task t1: boom"));
  EXPECT_TRUE(executor._active_tasks.empty());
}

// A real Langflow agent behind to_a2a, its flow on the fake Langflow server, called over A2A.
TEST(LangflowA2AExecutorTest, ServedOverA2AEndToEnd) {
  net::testing::run([]() -> host::Task<void> {
    const host::Executor executor = co_await boost::asio::this_coro::executor;
    FakeLangflowServer langflow(executor);
    langflow.listen();
    auto served = std::make_shared<agent::LangflowAgent>(options_for(langflow.base_url()));
    net::HttpServer a2a_server(executor);
    a2a_server.listen("127.0.0.1", 0);
    ::a2a::AgentCard card = agent::testing::served_card(a2a_server.base_url() + "/", "flow", "A Langflow agent.");
    a2a_server.add_routes(served->to_a2a(card).routes);

    langflow.stream_lines = {FakeLangflowServer::message_line("Once upon"),
                             R"({"event":"token","data":{"chunk":"x"}})",
                             FakeLangflowServer::message_line("Once upon a time"), FakeLangflowServer::end_line()};
    host::JsonObject kwargs;
    host::JsonObject answer = co_await utils::A2AConnector::asend_to_agent(card, host::Json("tell"), kwargs);
    EXPECT_EQ(answer.at("task_state"), host::Json("completed"));
    EXPECT_EQ(answer.at("content"), host::Json("Once upon a time"));
    // The A2A task is the Langflow session.
    host::JsonObject sent = host::parse_json_object(langflow.requests.back().body);
    EXPECT_EQ(sent.at("session_id"), answer.at("task_id"));
    EXPECT_EQ(sent.at("input_value"), host::Json("tell"));

    langflow.stream_status = 500;
    host::JsonObject failed = co_await utils::A2AConnector::asend_to_agent(card, host::Json("tell"), kwargs);
    EXPECT_EQ(failed.at("task_state"), host::Json("failed"));
    EXPECT_NE(host::to_json_text(failed).find("A2A streaming failed: "), std::string::npos) << host::to_json_text(failed);

    co_await a2a_server.stop();
    co_await langflow.stop();
  });
}

// Holds each task at its first stream event until every task has reached its own, so that all of
// them are inside their streams at once, on the server's io threads.
class BarrierLangflowExecutor : public LangflowA2AExecutor {
 public:
  BarrierLangflowExecutor(std::shared_ptr<agent::BaseAgent> agent, std::size_t tasks)
      : LangflowA2AExecutor(std::move(agent)), tasks_(tasks) {}

  host::Task<bool> _handle_stream_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                        const std::string& task_id, const std::string& context_id,
                                        ::a2a::EventQueue& event_queue,
                                        const std::optional<host::JsonObject>& metadata) override {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      first = started_.insert(task_id).second;
      if (first && started_.size() == tasks_) all_started_.set();
    }
    if (first) co_await all_started_.wait();
    co_return co_await LangflowA2AExecutor::_handle_stream_event(chunk, updater, task_id, context_id, event_queue,
                                                                  metadata);
  }

 private:
  const std::size_t tasks_;
  std::mutex mutex_;
  std::set<std::string> started_;
  host::AsyncEvent all_started_;
};

// Many tasks of one Langflow agent at once, served on four io threads, its flow on the fake
// Langflow server: each completes with the flow's answer in the Langflow session of its own task.
TEST(LangflowA2AExecutorConcurrency, TasksStreamTheirFlowsAtOnceOnSeveralIoThreads) {
  net::testing::run([]() -> host::Task<void> {
    const std::size_t kTasks = 8;
    FakeLangflowServer langflow(co_await boost::asio::this_coro::executor);
    langflow.listen();
    langflow.stream_lines = {FakeLangflowServer::message_line("Once upon"),
                             FakeLangflowServer::message_line("Once upon a time"), FakeLangflowServer::end_line()};
    auto served = std::make_shared<agent::LangflowAgent>(options_for(langflow.base_url()));
    auto executor = std::make_shared<BarrierLangflowExecutor>(served, kTasks);
    net::HttpServer a2a_server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = 4});
    a2a_server.listen("127.0.0.1", 0);
    ::a2a::AgentCard card = agent::testing::served_card(a2a_server.base_url() + "/", "flow", "A Langflow agent.");
    auto handler = std::make_shared<::a2a::DefaultRequestHandler>(executor, std::make_shared<::a2a::InMemoryTaskStore>());
    a2a_server.add_routes(::a2a::A2AApplication(card, handler).routes());

    std::vector<host::Task<host::JsonObject>> sends;
    for (std::size_t n = 0; n < kTasks; ++n) sends.push_back(utils::A2AConnector::asend_to_agent(card, host::Json("tell")));
    std::vector<host::JsonObject> answers = co_await host::wait_for(host::gather(std::move(sends)), 60.0);
    std::set<std::string> tasks;
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.at("task_state"), host::Json("completed")) << host::to_json_text(answer);
      EXPECT_EQ(answer.at("content"), host::Json("Once upon a time"));
      tasks.insert(std::string(answer.at("task_id").as_string()));
    }
    std::set<std::string> sessions;
    for (const auto& request : langflow.requests)
      sessions.insert(std::string(host::parse_json_object(request.body).at("session_id").as_string()));
    EXPECT_EQ(tasks.size(), kTasks);
    EXPECT_EQ(sessions, tasks);

    co_await a2a_server.stop();
    co_await langflow.stop();
  });
}

}  // namespace
}  // namespace tavren_agents::a2a::server
