// Serving an agent over A2A: the routes to_a2a builds (the A2A routes first, then the caller's),
// the task store it is given, and one message answered by a served agent on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "host/codec.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/client.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_store.hpp"
#include "platform/langchain_core/chat_model.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::agent {
namespace {

using testing::served_card;

net::Route health_route() {
  return net::Route{"GET", "/health", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                      co_return net::ServerResponse::text("ok");
                    }};
}

TEST(BaseAgentToA2A, RoutesAndStoreOfOneApplication) {
  auto served = testing::make_scripted_agent({tavren_inference::ScriptedResponse::answer("hello")});
  auto plain = served.agent->to_a2a(served_card("http://127.0.0.1:1/"));
  ToA2AOptions with_routes;
  with_routes.routes = std::vector<net::Route>{health_route()};
  auto extended = served.agent->to_a2a(served_card("http://127.0.0.1:1/"), with_routes);
  ASSERT_EQ(extended.routes.size(), plain.routes.size() + 1);
  EXPECT_EQ(extended.routes.back().path, "/health");
  for (std::size_t i = 0; i < plain.routes.size(); ++i) EXPECT_EQ(extended.routes[i].path, plain.routes[i].path);
  // A slot that holds nothing where the application needs it is refused when the application is
  // built, not on a request; a null store beside a given handler plays no part and is accepted.
  ToA2AOptions null_handler;
  null_handler.request_handler = std::shared_ptr<a2a::RequestHandler>();
  ToA2AOptions null_store;
  null_store.task_store = std::shared_ptr<a2a::TaskStore>();
  ToA2AOptions null_store_own_handler;
  null_store_own_handler.task_store = std::shared_ptr<a2a::TaskStore>();
  null_store_own_handler.request_handler = std::make_shared<a2a::DefaultRequestHandler>(
      nullptr, std::make_shared<a2a::InMemoryTaskStore>());
  const std::vector<std::pair<ToA2AOptions*, std::string>> null_slots = {
      {&null_handler, "null request_handler"}, {&null_store, "null task_store"}, {&null_store_own_handler, ""}};
  for (const auto& [options, refusal] : null_slots) {
    try {
      served.agent->to_a2a(served_card("http://127.0.0.1:1/"), *options);
      EXPECT_EQ(refusal, "") << "accepted";
    } catch (const host::ValueError& e) {
      EXPECT_NE(refusal, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
    }
  }
  ToA2AOptions no_extra;
  no_extra.routes = std::vector<net::Route>{};
  EXPECT_EQ(served.agent->to_a2a(served_card("http://127.0.0.1:1/"), no_extra).routes.size(), plain.routes.size());

  auto store = std::make_shared<a2a::InMemoryTaskStore>();
  host::JsonObject result = host::run_blocking([&]() -> host::Task<host::JsonObject> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card = served_card(server.base_url() + "/");
    ToA2AOptions options;
    options.task_store = store;
    options.routes = std::vector<net::Route>{health_route()};
    server.add_routes(served.agent->to_a2a(card, options).routes);
    net::Response health = co_await net::HttpClient().get(server.base_url() + "/health");
    EXPECT_EQ(health.body, "ok");
    net::Response card_response = co_await net::HttpClient().get(server.base_url() + "/.well-known/agent.json");
    EXPECT_EQ(card_response.json().at("name"), host::Json("served"));
    host::JsonObject kwargs;
    host::JsonObject answer = co_await utils::A2AConnector::asend_to_agent(card, host::Json("hi"), kwargs);
    auto stored = co_await store->get(std::string(answer.at("task_id").as_string()));
    EXPECT_TRUE(stored.has_value());
    co_await server.stop();
    co_return answer;
  }());
  EXPECT_EQ(result.at("status"), host::Json("success"));
  EXPECT_EQ(result.at("content"), host::Json("hello"));
}

// A chat model whose answer stopped at its length limit, so the agent's stream has no final
// response of the model and closes with its own placeholder record.
class LengthLimitedModel : public langchain_core::BaseChatModel {
 protected:
  host::Task<langchain_core::AIMessage> _agenerate(const std::vector<langchain_core::MessagePtr>&,
                                                   const std::vector<host::JsonObject>&,
                                                   const langchain_core::RunnableConfig&) override {
    co_return langchain_core::AIMessage(host::Json("It is sunny in Par"), {}, std::nullopt,
                                        host::JsonObject{{"finish_reason", "length"}});
  }
};

TEST(BaseAgentToA2A, ClientHoldsAnAnswerCutShortByTheModelLimitOnce) {
  LangGraphReactAgentOptions options;
  options.name = "limited";
  options.model.value = langchain_core::ChatModelPtr(std::make_shared<LengthLimitedModel>());
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  auto store = std::make_shared<a2a::InMemoryTaskStore>();
  std::string stored_text;
  host::JsonObject result = host::run_blocking([&]() -> host::Task<host::JsonObject> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card = served_card(server.base_url() + "/");
    ToA2AOptions to_a2a_options;
    to_a2a_options.task_store = store;
    server.add_routes(agent->to_a2a(card, to_a2a_options).routes);
    host::JsonObject kwargs;
    host::JsonObject answer = co_await utils::A2AConnector::asend_to_agent(card, host::Json("weather?"), kwargs);
    auto stored = co_await store->get(std::string(answer.at("task_id").as_string()));
    if (stored && stored->artifacts)
      for (const auto& artifact : *stored->artifacts)
        for (const auto& text : a2a::get_text_parts(artifact.parts)) stored_text += text;
    co_await server.stop();
    co_return answer;
  }());
  EXPECT_EQ(result.at("content"), host::Json("It is sunny in Par"));
  EXPECT_EQ(result.at("final"), host::Json(true));
  EXPECT_EQ(stored_text, "It is sunny in Par");
}

TEST(BaseAgentToA2A, IoThreadsDefaultToTheMachinesCoresAndCanBeSet) {
  auto served = testing::make_scripted_agent({});
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(served.agent->to_a2a(served_card("http://127.0.0.1:1/")).io_threads, cores);
  ToA2AOptions options;
  options.io_threads = 3;
  EXPECT_EQ(served.agent->to_a2a(served_card("http://127.0.0.1:1/"), options).io_threads, 3u);
  // MCP tools are called on their sessions' loop from any other: MCP servers change nothing.
  served.agent->set_mcp_config(host::Json(host::JsonObject{{"time", host::JsonObject{{"command", "true"}}}}));
  EXPECT_EQ(served.agent->to_a2a(served_card("http://127.0.0.1:1/")).io_threads, cores);
  EXPECT_EQ(served.agent->to_a2a(served_card("http://127.0.0.1:1/"), options).io_threads, 3u);
}

// Serves `agent` as to_a2a sets it up and streams 24 messages to it at once: every task ends
// completed with the scripted answer. The agent is cleaned up before the server stops.
void expect_all_sunny(BaseAgent& agent, ToA2AOptions options) {
  host::run_blocking([&]() -> host::Task<void> {
    testing::ServedAgent served(co_await boost::asio::this_coro::executor, agent, std::move(options));
    const a2a::A2AClient client = served.client();
    std::vector<host::Task<testing::StreamedAnswer>> streams;
    for (int n = 0; n < 24; ++n) streams.push_back(testing::stream_message(client, n, "weather please"));
    auto results = co_await host::wait_for(host::gather(std::move(streams)), 60.0);
    for (const auto& [state, text] : results) {
      EXPECT_EQ(state, a2a::TaskState::completed);
      EXPECT_EQ(text, "It is sunny.");
    }
    co_await agent.cleanup();
    co_await served.stop();
  }());
}

// Many tasks of one graph agent at once, served on several io threads: every one ends completed
// with its own answer. Under ThreadSanitizer this also checks the agent's and the executor's
// shared maps.
TEST(BaseAgentToA2AConcurrency, ServedGraphAgentAnswersTasksOnSeveralIoThreads) {
  auto weather = testing::text_tool("weather", [](host::JsonObject) { return langchain_core::ToolOutput("sunny"); });
  auto served = testing::make_scripted_agent({}, {weather});
  // A tool call unless the conversation ends with a tool result, then the answer: so concurrent
  // tasks can share the model.
  served.invoker->script().set_responder([](std::size_t index) {
    if (index % 2 == 0)
      return tavren_inference::ScriptedResponse::calls({{"call_" + std::to_string(index), "weather", {}}});
    return tavren_inference::ScriptedResponse::streamed({"It is ", "sunny."});
  });
  ToA2AOptions options;
  options.io_threads = 4;
  expect_all_sunny(*served.agent, options);
}

// An agent whose tool is an MCP server's (a stdio server: its pipes belong to the loop that
// started it), served on several io threads: tasks on every thread call the tool at once, and each
// call gets its own result back.
TEST(BaseAgentToA2AConcurrency, ServedAgentCallsItsMcpToolFromEveryIoThread) {
  mcp::client::testing::PidFile pids("a2a-mcp-threads");
  auto served = testing::make_scripted_agent({});
  served.invoker->script().set_responder([](std::size_t index) {
    if (index % 2 == 0) {
      const std::string n = std::to_string(index);
      return tavren_inference::ScriptedResponse::calls({{"call_" + n, "echo", {{"message", "m" + n}}}});
    }
    return tavren_inference::ScriptedResponse::streamed({"It is ", "sunny."});
  });
  host::JsonObject servers{{"self", mcp::client::testing::self_server_config("serve", pids).to_json()}};
  served.agent->set_mcp_config(host::Json(servers));
  ToA2AOptions options;
  options.io_threads = 4;
  expect_all_sunny(*served.agent, options);
  // Every result the model saw answers its own call.
  std::size_t answered = 0;
  for (const auto& call : served.invoker->calls()) {
    if (call.messages.empty()) continue;
    for (const auto& result : call.messages.back().tool_results()) {
      ++answered;
      const std::string n = result.id.substr(std::string("call_").size());
      EXPECT_NE(host::to_json_text(result.output).find("Echo: m" + n), std::string::npos)
          << host::to_json_text(result.output);
    }
  }
  EXPECT_GT(answered, 0u);
}

// Lets `gate` open once a record holding `text` is logged, wherever it is logged from.
class OpenOnRecord : public host::CapturingHandler {
 public:
  OpenOnRecord(std::string text, std::shared_ptr<host::AsyncEvent> gate)
      : text_(std::move(text)), gate_(std::move(gate)) {}

 protected:
  void emit(host::LogRecord& record) override {
    host::CapturingHandler::emit(record);
    if (record.get_message().find(text_) != std::string::npos) gate_->set();
  }

 private:
  std::string text_;
  std::shared_ptr<host::AsyncEvent> gate_;
};

// "stubborn_lookup": tells its run's thread id and that it has started, then catches every
// cancellation and goes on until `released` is set.
struct StubbornLookup {
  std::shared_ptr<host::AsyncEvent> started = std::make_shared<host::AsyncEvent>();
  std::shared_ptr<host::AsyncEvent> released = std::make_shared<host::AsyncEvent>();
  std::shared_ptr<std::string> thread_id = std::make_shared<std::string>();
  langchain_core::ToolPtr tool = testing::async_tool(
      "stubborn_lookup",
      [started = started, released = released, thread_id = thread_id](
          host::JsonObject, const langchain_core::RunnableConfig& config) -> host::Task<langchain_core::ToolOutput> {
        *thread_id = config.configurable()->at("thread_id").as_string();
        started->set();
        while (!released->is_set()) {
          try {
            co_await released->wait();
          } catch (const host::CancelledError&) {
          }
        }
        co_return langchain_core::ToolOutput("found late");
      });
};

// A tool that catches its cancellation and goes on holds a served agent's stop past its bound:
// one WARNING then names the run still going on, by its agent and task, and the tool it is in;
// a call of the same run that ended at the cancellation is not named. The server's own line at
// that bound lets the tool end, so that the stop returns (the stream was cut at the bound).
TEST(BaseAgentToA2AConcurrency, AStopHeldByAToolThatGoesOnNamesTheRunAndTheTool) {
  const StubbornLookup stubborn;
  const auto& [started, released, thread_id, stubborn_tool] = stubborn;
  auto polite = testing::async_tool(
      "polite_lookup",
      [](host::JsonObject, const langchain_core::RunnableConfig&) -> host::Task<langchain_core::ToolOutput> {
        host::AsyncEvent never;
        co_await never.wait();
        co_return langchain_core::ToolOutput("never");
      });
  auto served = testing::make_scripted_agent(
      {tavren_inference::ScriptedResponse::calls({{"c1", "stubborn_lookup", {}}, {"c2", "polite_lookup", {}}}),
       tavren_inference::ScriptedResponse::answer("done")},
      {stubborn_tool, polite});
  auto log = std::make_shared<OpenOnRecord>("had not stopped", released);
  host::root_logger().add_handler(log);
  host::run_blocking([&]() -> host::Task<void> {
    testing::ServedAgent server(co_await boost::asio::this_coro::executor, *served.agent, testing::on_io_threads(2),
                                0.1);
    auto streaming = host::create_task(testing::stream_message(server.client(), 1, "look it up"));
    co_await started->wait();
    co_await server.stop();
    try {
      co_await streaming.result();
    } catch (const std::exception&) {
    }
  }());
  host::root_logger().remove_handler(log);

  std::vector<std::string> naming;
  for (const auto& entry : log->entries())
    if (entry.record.get_message().find("stubborn_lookup") != std::string::npos)
      naming.push_back(entry.record.levelname + " " + entry.record.get_message());
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming);
  EXPECT_EQ(naming[0].rfind("WARNING ", 0), 0u) << naming[0];
  EXPECT_NE(naming[0].find("'tester'"), std::string::npos) << naming[0];
  EXPECT_NE(naming[0].find(*thread_id), std::string::npos) << naming[0];
  EXPECT_EQ(naming[0].find("polite_lookup"), std::string::npos) << naming[0];
  EXPECT_EQ(served.agent->running_tool_calls(*thread_id), std::vector<std::string>{});
}

// Opens `gate` after a long while unless done() comes first, on a thread of its own (a server's
// stop blocks its loop while it joins its io threads), and tells whether it had to.
class LateRelease {
 public:
  explicit LateRelease(std::shared_ptr<host::AsyncEvent> gate)
      : thread_([this, gate = std::move(gate)] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
          had_to_ = !gate->is_set();
          gate->set();
        }) {}
  ~LateRelease() { done(); }
  // Joins the thread; true when it had to open the gate.
  bool done() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return had_to_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool had_to_ = false;
  std::thread thread_;
};

// A run whose cancellation the client asked for, and whose tool swallowed it, is still going on
// once the cancel request has been answered (after its wait, "stops in the background"); a stop
// after that answer is held by it just the same: at the server's bound one WARNING names the run
// and its tool, as without the cancel, and the stop returns once the tool does (released by that
// WARNING here; a fallback release, much later, tells a stop that never named it).
TEST(BaseAgentToA2AConcurrency, AStopAfterACancelThatTheToolSwallowedNamesTheRunAndTheTool) {
  const StubbornLookup stubborn;
  const auto& [started, released, thread_id, stubborn_tool] = stubborn;
  auto served = testing::make_scripted_agent(
      {tavren_inference::ScriptedResponse::calls({{"c1", "stubborn_lookup", {}}}),
       tavren_inference::ScriptedResponse::answer("done")},
      {stubborn_tool});
  auto log = std::make_shared<OpenOnRecord>("still going on after", released);
  host::root_logger().add_handler(log);
  std::string cancel_reply;
  bool by_fallback = false;
  double stop_seconds = 0.0;
  host::run_blocking([&]() -> host::Task<void> {
    testing::ServedAgent server(co_await boost::asio::this_coro::executor, *served.agent, testing::on_io_threads(2),
                                0.2);
    auto streaming = host::create_task(testing::stream_message(server.client(), 1, "look it up"));
    co_await started->wait();
    ::a2a::A2AClient client = server.client();
    ::a2a::TaskIdParams which;
    which.id = *thread_id;
    ::a2a::Task canceled = co_await client.cancel_task(std::move(which));
    if (canceled.status.message)
      for (const auto& text : ::a2a::get_text_parts(canceled.status.message->parts)) cancel_reply += text;
    LateRelease fallback(released);
    const auto stop_began = std::chrono::steady_clock::now();
    co_await server.stop();
    stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
    by_fallback = fallback.done();
    try {
      co_await streaming.result();
    } catch (const std::exception&) {
    }
  }());
  host::root_logger().remove_handler(log);

  EXPECT_NE(cancel_reply.find("stops in the background"), std::string::npos) << cancel_reply;
  std::vector<std::string> naming;
  for (const auto& entry : log->entries())
    if (entry.record.get_message().find("still going on after") != std::string::npos)
      naming.push_back(entry.record.levelname + " " + entry.record.get_message());
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming) << " stop took " << stop_seconds << " s";
  EXPECT_EQ(naming[0].rfind("WARNING ", 0), 0u) << naming[0];
  EXPECT_NE(naming[0].find("'tester'"), std::string::npos) << naming[0];
  EXPECT_NE(naming[0].find("task " + *thread_id + " in tool 'stubborn_lookup'"), std::string::npos) << naming[0];
  EXPECT_FALSE(by_fallback) << "stop took " << stop_seconds << " s";
}

}  // namespace
}  // namespace tavren_agents::agent
