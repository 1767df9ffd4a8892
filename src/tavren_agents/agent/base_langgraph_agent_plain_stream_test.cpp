// The plain stream of a graph agent over an LM invoker and over a chat model: chunks as they come,
// one error record at the end on failure, and a run that goes on when its reader stops.
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "host/sync.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;
using testing::AgentLogCapture;
using testing::agent_options;
using testing::OneNodeAgent;
using testing::RecordingMemory;

std::vector<host::Json> stream_all(const std::shared_ptr<OneNodeAgent>& agent, std::string query,
                                   host::JsonObject kwargs = {}) {
  return host::run_blocking(net::testing::collect(agent->arun_stream(std::move(query), std::move(kwargs))));
}

TEST(BaseLangGraphAgentPlainStream, OverAnLmInvokerPassesOnWhatTheInvokerEmitsAndSavesMemory) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("streamer", testing::scripted_invoker({ScriptedResponse::streamed({"Hel", "lo"})})));
  auto memory = std::make_shared<RecordingMemory>();
  agent->memory = memory;

  const std::vector<host::Json> chunks = stream_all(agent, "greet me");
  EXPECT_EQ(chunks, (std::vector<host::Json>{"Hel", "lo"}));
  EXPECT_EQ(memory->searches().size(), 1u);
  ASSERT_EQ(memory->saves().size(), 1u);  // through arun
  EXPECT_EQ(memory->saves()[0].ai_text, "Hello");
}

TEST(BaseLangGraphAgentPlainStream, OverAnLmInvokerAFailingRunEndsWithOneErrorRecord) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options(
      "failing-streamer", testing::scripted_invoker({ScriptedResponse::failure(host::ConnectionError("model down"))})));
  AgentLogCapture logs;
  const std::vector<host::Json> chunks = stream_all(agent, "greet me");
  const std::string failure = "Agent 'failing-streamer': Graph execution failed: model down";
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], host::Json(host::JsonObject{{"error", "Streaming failed: " + failure}}));
  EXPECT_TRUE(logs.contains("Agent 'failing-streamer': Error during LM Invoker streaming: " + failure));

  // An emitter among the caller's options clashes with the stream's own: the run fails at once.
  auto clashing = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("clash", testing::scripted_invoker({ScriptedResponse::answer("unused")})));
  const std::vector<host::Json> clash_chunks = stream_all(clashing, "q", {{"event_emitter", "mine"}});
  ASSERT_EQ(clash_chunks.size(), 1u);
  EXPECT_EQ(clash_chunks[0].at("error"),
            "Streaming failed: arun() got multiple values for keyword argument 'event_emitter'");
}

// An invoker that answers only once the test lets it.
class GatedInvoker : public tavren_inference::ScriptedLMInvoker {
 public:
  using ScriptedLMInvoker::ScriptedLMInvoker;
  host::AsyncEvent reached;
  host::AsyncEvent release;

 protected:
  host::Task<tavren_inference::LMOutput> _invoke(const Request& request) override {
    reached.set();
    co_await release.wait();
    co_return co_await ScriptedLMInvoker::_invoke(request);
  }
};

// Over an LM invoker too, the run waits with its next piece for a reader that reads on only later,
// and once the reader has read everything the run saves its exchange.
TEST(BaseLangGraphAgentPlainStream, OverAnLmInvokerTheRunReadsNoFurtherAheadThanItsReader) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("paced-streamer", testing::scripted_invoker({ScriptedResponse::streamed({"a", "b", "c", "d"})})));
  auto memory = std::make_shared<RecordingMemory>();
  agent->memory = memory;

  const std::vector<host::Json> pieces = host::run_blocking([&]() -> host::Task<std::vector<host::Json>> {
    host::AsyncGenerator<host::Json> stream = agent->arun_stream("spell it", {});
    std::vector<host::Json> read;
    if (std::optional<host::Json> first = co_await stream.next()) read.push_back(std::move(*first));
    // Loop turns enough for a run that does not wait for its reader to reach its end.
    for (int turn = 0; turn < 2'000 && memory->saves().empty(); ++turn) co_await host::sleep(0);
    EXPECT_TRUE(memory->saves().empty()) << "the run read its whole answer ahead of its reader";
    while (std::optional<host::Json> piece = co_await stream.next()) read.push_back(std::move(*piece));
    co_return read;
  }());
  EXPECT_EQ(pieces, (std::vector<host::Json>{"a", "b", "c", "d"}));
  ASSERT_EQ(memory->saves().size(), 1u);
  EXPECT_EQ(memory->saves()[0].ai_text, "abcd");
}

// The reader is cancelled while the model call is held, and closes its stream: the run goes on
// without it and, once the model answers, saves the exchange.
TEST(BaseLangGraphAgentPlainStream, AReaderThatStopsEarlyLeavesTheRunToFinish) {
  auto invoker = std::make_shared<GatedInvoker>(std::vector<ScriptedResponse>{ScriptedResponse::streamed({"la", "te"})});
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("abandoned", invoker));
  auto memory = std::make_shared<RecordingMemory>();
  agent->memory = memory;

  host::run_blocking([](std::shared_ptr<OneNodeAgent> a, std::shared_ptr<GatedInvoker> model) -> host::Task<void> {
    {
      host::AsyncGenerator<host::Json> stream = a->arun_stream("take your time", {});
      auto read_one = [](host::AsyncGenerator<host::Json>* s) -> host::Task<std::optional<host::Json>> {
        co_return co_await s->next();
      };
      host::TaskHandle<std::optional<host::Json>> reader = host::create_task(read_one(&stream));
      co_await model->reached.wait();
      reader.cancel();
      bool cancelled = false;
      try {
        (void)co_await reader.result();
      } catch (const host::CancelledError&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      co_await stream.close();
    }
    model->release.set();
    // The run holds the agent until it has ended; then the test and this coroutine alone do.
    for (int i = 0; i < 5000 && a.use_count() > 2; ++i) co_await host::sleep(0.002);
  }(agent, invoker));
  ASSERT_EQ(memory->saves().size(), 1u);
  EXPECT_EQ(memory->saves()[0].ai_text, "late");
}

TEST(BaseLangGraphAgentPlainStream, OverAChatModelPassesOnModelChunksAndSavesNothing) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("chat-streamer", testing::scripted_chat_model({ScriptedResponse::streamed({"Good ", "day"})})));
  auto memory = std::make_shared<RecordingMemory>();
  memory->hits = host::JsonArray{host::JsonObject{{"memory", "prefers mornings"}}};
  agent->memory = memory;

  const std::vector<host::Json> chunks = stream_all(agent, "greet me");
  EXPECT_EQ(chunks, (std::vector<host::Json>{"Good ", "day"}));
  EXPECT_EQ(memory->searches().size(), 1u);
  EXPECT_TRUE(memory->saves().empty());
}

// A reader that has the whole answer and keeps the stream open does not keep the thread: its
// turn ends with the graph run, and the thread's next run goes on over the kept exchange.
TEST(BaseLangGraphAgentPlainStream, OverAChatModelTheThreadsTurnEndsWithTheGraphRunNotTheReader) {
  auto options = agent_options(
      "chat-turns", testing::scripted_chat_model({ScriptedResponse::streamed({"Good ", "day"}), ScriptedResponse::answer("again")}));
  options.checkpointer = std::make_shared<::langgraph::InMemorySaver>();
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
  const host::JsonObject thread{{"configurable", {{"thread_id", "t-held"}}}};

  const host::Json second = host::run_blocking([](std::shared_ptr<OneNodeAgent> a, host::JsonObject on_thread) -> host::Task<host::Json> {
    host::AsyncGenerator<host::Json> stream = a->arun_stream("greet me", on_thread);
    std::vector<host::Json> pieces;
    for (int i = 0; i < 2; ++i) {
      std::optional<host::Json> piece = co_await stream.next();
      if (piece) pieces.push_back(std::move(*piece));
    }
    EXPECT_EQ(pieces, (std::vector<host::Json>{"Good ", "day"}));
    auto next_turn = a->arun("and again?", on_thread);
    auto bounded = host::wait_for(std::move(next_turn), 5.0);
    host::Json result = co_await std::move(bounded);
    co_await stream.close();
    co_return result;
  }(agent, thread));
  EXPECT_EQ(second.at("output"), "again");
  EXPECT_EQ(second.at("full_final_state").at("messages").as_array().size(), 4u);
}

// A reader that has taken one piece and reads on only later holds the run back: the run waits
// with its next piece instead of reading the whole answer into the stream ahead of its reader.
TEST(BaseLangGraphAgentPlainStream, OverAChatModelTheRunReadsNoFurtherAheadThanItsReader) {
  auto saver = std::make_shared<::langgraph::InMemorySaver>();
  auto options = agent_options("chat-paced", testing::scripted_chat_model({ScriptedResponse::streamed({"a", "b", "c", "d"})}));
  options.checkpointer = saver;
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
  const host::JsonObject thread{{"configurable", {{"thread_id", "t-paced"}}}};
  auto answered = [&saver] {
    const std::optional<::langgraph::Checkpoint> checkpoint = saver->get("t-paced");
    return checkpoint && checkpoint->values.at("messages").as_array().size() == 2;
  };

  const std::vector<host::Json> pieces = host::run_blocking([&]() -> host::Task<std::vector<host::Json>> {
    host::AsyncGenerator<host::Json> stream = agent->arun_stream("spell it", thread);
    std::vector<host::Json> read;
    if (std::optional<host::Json> first = co_await stream.next()) read.push_back(std::move(*first));
    // Loop turns enough for a run that does not wait for its reader to reach its end.
    for (int turn = 0; turn < 2'000 && !answered(); ++turn) co_await host::sleep(0);
    EXPECT_FALSE(answered()) << "the run read its whole answer ahead of its reader";
    while (std::optional<host::Json> piece = co_await stream.next()) read.push_back(std::move(*piece));
    co_return read;
  }());
  EXPECT_EQ(pieces, (std::vector<host::Json>{"a", "b", "c", "d"}));
  EXPECT_TRUE(answered());
}

// A chat model that answers whole, as one that is not set to stream does.
class WholeAnswerChatModel : public tavren_inference::ScriptedChatModel {
 public:
  using ScriptedChatModel::ScriptedChatModel;

 protected:
  bool _supports_streaming() const noexcept override { return false; }
};

TEST(BaseLangGraphAgentPlainStream, OverAChatModelThatDoesNotStreamYieldsTheWholeAnswerAsOnePiece) {
  auto model = std::make_shared<WholeAnswerChatModel>(std::vector<ScriptedResponse>{ScriptedResponse::streamed({"Good ", "day"})});
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("chat-whole", model));
  EXPECT_EQ(stream_all(agent, "greet me"), (std::vector<host::Json>{"Good day"}));
}

TEST(BaseLangGraphAgentPlainStream, OverAChatModelAFailingGraphEndsWithOneErrorRecord) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options(
      "chat-failing", testing::scripted_chat_model({ScriptedResponse::failure(host::ConnectionError("gone"))})));
  AgentLogCapture logs;
  const std::vector<host::Json> chunks = stream_all(agent, "greet me");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at("error"), "Streaming failed: gone");
  EXPECT_TRUE(logs.contains("Agent 'chat-failing': Error during graph streaming: gone"));

  // A configuration the run cannot use fails before any chunk.
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    host::AsyncGenerator<host::Json> stream = a->arun_stream("q", {{"configurable", "not a map"}});
    CO_EXPECT_THROW(co_await stream.next(), host::TypeError);
  }(agent));
}

TEST(BaseLangGraphAgentPlainStream, GraphEventsBecomeChunks) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("events"));
  auto event = [](std::string name, host::JsonObject data) {
    return host::JsonObject{{"event", std::move(name)}, {"data", std::move(data)}};
  };
  struct Case {
    const char* what;
    host::JsonObject event;
    std::optional<host::Json> expected;
  };
  const std::vector<Case> cases = {
      {"model text", event("on_chat_model_stream", {{"chunk", {{"content", "hi"}}}}), host::Json("hi")},
      {"model empty", event("on_chat_model_stream", {{"chunk", {{"content", ""}}}}), std::nullopt},
      {"model no chunk", event("on_chat_model_stream", {{"other", 1}}), std::nullopt},
      {"tool output", event("on_tool_end", {{"output", "42"}}), host::Json(host::JsonObject{{"tool_output", "42"}})},
      {"tool map output", event("on_tool_end", {{"output", {{"a", 1}}}}),
       host::Json(host::JsonObject{{"tool_output", "{'a': 1}"}})},
      {"tool empty output", event("on_tool_end", {{"output", ""}}), std::nullopt},
      {"other event", event("on_chain_end", {{"output", "x"}}), std::nullopt},
      {"no data", host::JsonObject{{"event", "on_tool_end"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agent->_process_langgraph_event(c.event), c.expected) << c.what;
}

TEST(BaseLangGraphAgentPlainStream, TheStreamEventFilterDropsOnlyBlankStatusUpdates) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("filter"));
  struct Case {
    host::JsonObject event;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{{"event_type", "status_update"}, {"content", ""}}, false},
      {{{"event_type", "status_update"}, {"content", " \n\t"}}, false},
      {{{"event_type", "status_update"}}, false},
      {{{"event_type", "status_update"}, {"content", "Working"}}, true},
      {{{"event_type", "tool_call"}, {"content", ""}}, true},
      {{{"event_type", "final_response"}, {"content", ""}}, true},
      {{{"content", ""}}, true},
      {{{"event_type", "something_else"}, {"content", ""}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(agent->_should_yield_a2a_event(c.event), c.expected) << host::Json(c.event);
}

}  // namespace
}  // namespace tavren_agents::agent
