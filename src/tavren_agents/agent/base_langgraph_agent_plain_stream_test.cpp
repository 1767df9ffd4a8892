// The plain stream of a graph agent over an LM invoker and over a chat model: chunks as they come,
// one error record at the end on failure, and a run that ends with its reader.
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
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

TEST(BaseLangGraphAgentPlainStream, AReaderThatStopsEarlyStopsTheRunToo) {
  ScriptedResponse slow = ScriptedResponse::streamed({"late"});
  slow.delay = 0.4;
  auto agent =
      BaseLangGraphAgent::create<OneNodeAgent>(agent_options("abandoned", testing::scripted_invoker({slow})));
  auto memory = std::make_shared<RecordingMemory>();
  agent->memory = memory;

  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    host::AsyncGenerator<host::Json> stream = a->arun_stream("take your time", {});
    CO_EXPECT_THROW(co_await host::wait_for(stream.next(), 0.1), host::TimeoutError);
    co_await stream.close();
    co_await host::sleep(0.6);  // past the point where the run would have answered
  }(agent));
  EXPECT_EQ(memory->searches().size(), 1u);
  EXPECT_TRUE(memory->saves().empty());  // the run was cancelled before it could finish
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
