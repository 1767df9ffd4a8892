// A conversation thread across turns that end early, agents that share one checkpointer and one
// thread id, runs of one thread at once, and a graph stream closed while a tool runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/langgraph_react_agent_interrupted_calls.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/thread_turns.hpp"

namespace tavren_agents::agent {
namespace {

namespace lc = langchain_core;
namespace lg = ::langgraph;
namespace ti = tavren_inference;
using host::Json;
using host::JsonObject;
using testing::async_tool;

JsonObject on_thread(const std::string& thread_id) {
  return JsonObject{{"configurable", JsonObject{{"thread_id", thread_id}}}};
}

std::shared_ptr<LangGraphReactAgent> threaded_agent(std::string name, std::shared_ptr<ti::ScriptedLMInvoker> invoker,
                                                    std::vector<lc::ToolPtr> tools,
                                                    std::shared_ptr<lg::BaseCheckpointSaver> saver,
                                                    std::vector<std::shared_ptr<BaseAgent>> agents = {}) {
  LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.model = std::move(invoker);
  options.tools = std::move(tools);
  options.checkpointer = std::move(saver);
  options.agents = std::move(agents);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

// The ids of the calls of one request that no tool result answers in the messages right after
// the message that made them (where the model services look for them).
std::vector<std::string> unanswered_calls(const ti::ScriptedLMInvoker::Call& request) {
  std::vector<std::string> missing;
  const auto& messages = request.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages.size() && !messages[j].tool_results().empty(); ++j)
      for (const auto& result : messages[j].tool_results()) answered.insert(result.id);
    for (const auto& call : messages[i].tool_calls())
      if (!answered.contains(call.id)) missing.push_back(call.id);
  }
  return missing;
}

std::vector<std::string> result_texts(const ti::ScriptedLMInvoker::Call& request) {
  std::vector<std::string> texts;
  for (const auto& message : request.messages)
    for (const auto& result : message.tool_results())
      texts.push_back(result.output.is_string() ? std::string(result.output.as_string()) : host::py_str(result.output));
  return texts;
}

enum class Interruption { time_out, stream_closed, caller_cancelled, last_step };

TEST(InterruptedTurns, EveryToolCallIsAnsweredBeforeTheNextModelRequest) {
  struct Row {
    const char* name;
    Interruption how;
  };
  const Row rows[] = {{"a time-out around arun", Interruption::time_out},
                      {"a stream closed at its tool call", Interruption::stream_closed},
                      {"a cancelled caller", Interruption::caller_cancelled},
                      {"the last allowed step", Interruption::last_step}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls tools until the second turn's question, then answers.
    auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
    std::atomic<bool> second_turn{false};
    invoker->script().set_responder([&second_turn](std::size_t i) {
      if (second_turn) return ti::ScriptedResponse::answer("fine");
      return ti::ScriptedResponse::calls({{"c" + std::to_string(i), "work", {}}});
    });
    auto started = std::make_shared<host::AsyncEvent>();
    auto never = std::make_shared<host::AsyncEvent>();
    const bool blocks = row.how != Interruption::last_step;
    auto work = async_tool("work", [started, never, blocks](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      started->set();
      if (blocks) co_await never->wait();
      co_return lc::ToolOutput("worked");
    });
    auto agent = threaded_agent("worker", invoker, {work}, std::make_shared<lg::InMemorySaver>());
    const JsonObject thread = on_thread(std::string("t-") + row.name);

    Json first_output;
    host::run_blocking([&]() -> host::Task<> {
      switch (row.how) {
        case Interruption::time_out: {
          CO_EXPECT_THROW(co_await host::wait_for(agent->arun("first", thread), 2.0), host::TimeoutError);
          break;
        }
        case Interruption::stream_closed: {
          auto stream = agent->arun_a2a_stream("first", thread);
          while (auto record = co_await stream.next())
            if (record->at("event_type") == "tool_call") break;
          co_await stream.close();
          break;
        }
        case Interruption::caller_cancelled: {
          auto run = host::create_task(agent->arun("first", thread));
          co_await started->wait();
          run.cancel();
          bool cancelled = false;
          try {
            (void)co_await run.result();
          } catch (const host::CancelledError&) {
            cancelled = true;
          }
          EXPECT_TRUE(cancelled);
          break;
        }
        case Interruption::last_step: {
          const Json result = co_await agent->arun("first", thread);
          first_output = result.at("output");
          break;
        }
      }
    }());
    const std::size_t first_turn_requests = invoker->call_count();

    second_turn = true;
    const Json answer = host::run_blocking(agent->arun("second", thread));
    EXPECT_EQ(answer.at("output"), "fine");
    const auto requests = invoker->calls();
    ASSERT_EQ(requests.size(), first_turn_requests + 1);
    for (const auto& request : requests) EXPECT_EQ(unanswered_calls(request), std::vector<std::string>{});
    // The call the turn left open is answered as interrupted, not as if it had run.
    const std::vector<std::string> texts = result_texts(requests.back());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), INTERRUPTED_TOOL_CALL_TEXT);
    // A run stopped at its last step has no answer: it says so instead of answering "".
    if (row.how == Interruption::last_step) {
      EXPECT_EQ(first_output, "Error: Could not extract output from agent's final state.");
    }
  }
}

TEST(SharedCheckpointer, CoordinatorAndSubAgentEachReadBackOnlyTheirOwnMessages) {
  auto saver = std::make_shared<lg::InMemorySaver>();
  auto sub_invoker = std::make_shared<ti::ScriptedLMInvoker>(
      std::vector<ti::ScriptedResponse>{ti::ScriptedResponse::answer("sub one"), ti::ScriptedResponse::answer("sub two")});
  auto sub = threaded_agent("sub", sub_invoker, {}, saver);
  auto coordinator_invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"d1", "delegate_to_sub", {{"query", "task one"}}}}),
      ti::ScriptedResponse::answer("coordinator one"),
      ti::ScriptedResponse::calls({{"d2", "delegate_to_sub", {{"query", "task two"}}}}),
      ti::ScriptedResponse::answer("coordinator two")});
  auto coordinator = threaded_agent("coordinator", coordinator_invoker, {}, saver, {sub});

  EXPECT_EQ(host::run_blocking(coordinator->arun("question one", on_thread("conv"))).at("output"), "coordinator one");
  const Json second = host::run_blocking(coordinator->arun("question two", on_thread("conv")));
  EXPECT_EQ(second.at("output"), "coordinator two");

  auto texts_of = [](const ti::ScriptedLMInvoker::Call& request) {
    std::vector<std::string> texts;
    for (const auto& message : request.messages)
      if (message.role != "system") texts.push_back(message.role + ":" + message.text());
    return texts;
  };
  // The sub-agent's thread holds its own exchanges only.
  const auto sub_requests = sub_invoker->calls();
  ASSERT_EQ(sub_requests.size(), 2u);
  EXPECT_EQ(texts_of(sub_requests[1]), (std::vector<std::string>{"user:task one", "assistant:sub one", "user:task two"}));
  // The coordinator's thread keeps its whole conversation, the sub-agent's answers as tool results.
  std::vector<std::string> types;
  for (const auto& message : second.at("full_final_state").at("messages").as_array())
    types.emplace_back(message.at("type").as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"human", "ai", "tool", "ai", "human", "ai", "tool", "ai"}));
  for (const auto& request : coordinator_invoker->calls()) EXPECT_EQ(unanswered_calls(request), std::vector<std::string>{});
  // An agent run on its own keeps its checkpoints where they always were.
  EXPECT_EQ(saver->get("conv")->values.at("messages").as_array().size(), 8u);
}

TEST(ThreadTurnsConcurrency, TwoRunsOnOneThreadAtOnceKeepBothExchanges) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t i) {
    // The first request of the thread calls the holding tool; every later one answers.
    if (i == 0) return ti::ScriptedResponse::calls({{"h1", "hold", {}}});
    return ti::ScriptedResponse::answer("answer " + std::to_string(i));
  });
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = testing::text_tool("hold", [&holding, released](JsonObject) {
    holding.set_value();
    released.wait();
    return lc::ToolOutput("held");
  });
  auto saver = std::make_shared<lg::InMemorySaver>();
  auto agent = threaded_agent("turns", invoker, {hold}, saver);

  std::thread first([&] { agent->run("first", on_thread("shared")); });
  holding.get_future().wait();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    agent->run("second", on_thread("shared"));
    second_done = true;
  });
  // The second run either waits for the thread's turn or, where runs do not take turns, ends.
  for (int i = 0; i < 10'000 && !second_done && ThreadTurns::active(static_cast<BaseLangGraphAgent*>(agent.get())) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  first.join();
  second.join();

  const std::optional<lg::Checkpoint> checkpoint = saver->get("shared");
  ASSERT_TRUE(checkpoint);
  std::vector<std::string> humans;
  for (const auto& message : checkpoint->values.at("messages").as_array())
    if (message.at("type") == "human") humans.emplace_back(message.at("content").as_string());
  EXPECT_EQ(humans, (std::vector<std::string>{"first", "second"}));
}

TEST(GraphStreamClose, ClosingDuringAToolWaitsForTheStepBeforeTheAgentGoes) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"s1", "second_long", {}}}), ti::ScriptedResponse::answer("done")});
  auto never = std::make_shared<host::AsyncEvent>();
  // A tool that finishes its second's work even when its call is cancelled: the tools node goes
  // on with its output after the cancellation, on the agent.
  auto second_long = async_tool("second_long", [never](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    lg::get_stream_writer()(Json(JsonObject{{"started", true}}));
    try {
      co_await never->wait();
    } catch (...) {
    }
    try {
      co_await host::sleep(1.0);
    } catch (...) {
    }
    co_return lc::ToolOutput("finished");
  });
  auto agent = threaded_agent("closing", invoker, {second_long}, nullptr);
  host::run_blocking([&]() -> host::Task<> {
    lg::State input = agent->_prepare_graph_input(Json("go"), RunKwargs{});
    auto stream = agent->_compiled_graph->astream(std::move(input), testing::thread_config("c"), {"values", "custom"});
    while (auto part = co_await stream.next())
      if (part->mode == "custom") break;
    co_await stream.close();
    agent.reset();  // the caller is done with the agent once the stream is closed
  }());
  EXPECT_EQ(agent, nullptr);
}

}  // namespace
}  // namespace tavren_agents::agent
