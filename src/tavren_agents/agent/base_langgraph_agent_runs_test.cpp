// One-shot runs of a graph agent over an LM invoker and over a chat model, the graph
// configuration with its thread id, and the answer taken from a final state.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;
using testing::AgentLogCapture;
using testing::agent_options;
using testing::OneNodeAgent;

// These helpers build messages in their JSON form, the form in which a final state holds them, so
// the cases below can place them straight into hand-written states.
host::JsonObject ai(host::Json content) { return langchain_core::AIMessage(std::move(content)).to_json(); }
host::JsonObject human(host::Json content) { return langchain_core::HumanMessage(std::move(content)).to_json(); }
// A tool message needs the id of the call it answers; "c1" merely fills that place, since no test
// here reads it.
host::JsonObject tool_message(host::Json content) { return langchain_core::ToolMessage(std::move(content), "c1").to_json(); }

TEST(BaseLangGraphAgentRuns, RunAndArunAnswerOverAnLmInvokerAndOverAChatModel) {
  // Each agent's script holds two answers because the loop below calls it twice, once through run
  // and once through arun.
  auto invoker_agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("invoker", testing::scripted_invoker({ScriptedResponse::answer("four"), ScriptedResponse::answer("five")})));
  auto chat_agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("chat", testing::scripted_chat_model({ScriptedResponse::answer("six"), ScriptedResponse::answer("seven")})));

  for (const auto& agent : {invoker_agent, chat_agent}) {
    const host::Json blocking = agent->run("two plus two?");
    const host::Json awaited = host::run_blocking(agent->arun("and one more?", {}));
    for (const host::Json* result : {&blocking, &awaited}) {
      const host::JsonObject& record = result->as_object();
      ASSERT_EQ(record.size(), 2u);
      // Key order counts here: the answer comes first and the full state second.
      EXPECT_EQ(record.begin()->key(), "output");
      const host::JsonArray& messages = record.at("full_final_state").at("messages").as_array();
      // One question and one answer, for the second call as well: had the first call's turn
      // carried over, the awaited result would hold four messages. The fatal assertion also guards
      // the indexing that follows.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].at("type"), "human");
      EXPECT_EQ(messages[1].at("content"), record.at("output"));
    }
    EXPECT_EQ(blocking.at("full_final_state").at("messages").at(0).at("content"), "two plus two?");
  }
}

TEST(BaseLangGraphAgentRuns, AFailingGraphIsLoggedOnceAndWrapped) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(
      agent_options("failing", testing::scripted_invoker({ScriptedResponse::failure(host::ConnectionError("model down"))})));
  // Capturing starts after the agent is built, so that only lines logged by the run itself are
  // compared.
  AgentLogCapture logs;
  try {
    agent->run("hello");
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // cannot mistake it for the expected error.
    FAIL() << "run succeeded";
  } catch (const host::RuntimeError& e) {
    // The text shows two layers of wrapping: the graph execution puts its prefix before the
    // model's error, and run puts its own before that.
    EXPECT_STREQ(e.what(),
                 "Agent 'failing': Error in sync 'run'. Original: Agent 'failing': Graph execution failed: model down");
  }
  // Comparing the whole list makes a second ERROR line fail the test, so the outer layer must wrap
  // the error without logging it again.
  EXPECT_EQ(logs.at(host::LogLevel::ERROR),
            std::vector<std::string>{"Agent 'failing': Error during graph execution: model down"});

  // run from a worker thread of a running loop (one that runs no loop itself) reports the same way.
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    // The closure copies the shared pointer, so the worker thread holds the agent for as long as
    // its run lasts.
    auto blocking_run = [a] { return a->run("inside a loop"); };
    CO_EXPECT_THROW(co_await host::to_thread(std::move(blocking_run)), host::RuntimeError);
    co_return;
  }(agent));
}

TEST(BaseLangGraphAgentRuns, GraphConfigurationCarriesAThreadIdUnderTheAgentsKey) {
  AgentLogCapture logs;
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("config"));

  RunKwargs none;
  const langchain_core::RunnableConfig generated = agent->_create_graph_config(none);
  // Fatal, because the next line dereferences the configurable map.
  ASSERT_EQ(generated.data.size(), 1u);
  const host::JsonObject& configurable = *generated.configurable();
  ASSERT_EQ(configurable.size(), 1u);
  // The id is new for this call, so the test pins its length and not its value.
  EXPECT_EQ(configurable.at("thread_id").as_string().size(), 36u);
  // Kwargs that came without a "configurable" map do not gain one; a map that is already there
  // does receive the generated id, as the custom key test shows.
  EXPECT_FALSE(none.data.contains("configurable"));
  EXPECT_EQ(logs.count("Agent 'config': Generated new thread ID: "), 1u);

  // Drops the line logged for the generated id above, which would otherwise make the check for its
  // absence fail.
  logs.clear();
  RunKwargs given(host::JsonObject{{"configurable", {{"thread_id", "t-1"}, {"user", "u"}}}});
  const langchain_core::RunnableConfig kept = agent->_create_graph_config(given);
  // The maps are compared whole: the caller's id and the unrelated "user" entry are kept, and
  // nothing is added.
  EXPECT_EQ(host::Json(*kept.configurable()), host::Json(given.data.at("configurable")));
  EXPECT_FALSE(logs.contains("Generated new thread ID"));

  // An empty id present under the key is the caller's choice and stays.
  RunKwargs empty_id(host::JsonObject{{"configurable", {{"thread_id", ""}}}});
  // Presence of the key decides here, not its value. A stream's thread_id_in, by contrast, reads
  // an empty id as none, so _setup_thread_context then keeps no entries for the thread.
  EXPECT_EQ(agent->_create_graph_config(empty_id).configurable()->at("thread_id"), "");

  EXPECT_THROW(
      {
        RunKwargs bad(host::JsonObject{{"configurable", "t-1"}});
        agent->_create_graph_config(bad);
      },
      host::TypeError);
}

TEST(BaseLangGraphAgentRuns, ACustomThreadKeyIsAlsoHandedToTheCheckpointerAsThreadId) {
  auto options = agent_options("custom-key");
  options.thread_id_key = "conversation";
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));

  // The map has an id only under the default key, which does not count as one for an agent whose
  // key is "conversation", so a new id is generated.
  RunKwargs only_default(host::JsonObject{{"configurable", {{"thread_id", "other"}}}});
  const langchain_core::RunnableConfig config = agent->_create_graph_config(only_default);
  const std::string generated(config.configurable()->at("conversation").as_string());
  EXPECT_EQ(generated.size(), 36u);
  // In the configuration the generated id takes the place of "other", so both keys name the same
  // thread.
  EXPECT_EQ(config.configurable()->at("thread_id"), host::Json(generated));
  // The caller's map gets the new id under the agent's key; its own "thread_id" stays.
  EXPECT_EQ(only_default.data.at("configurable").at("conversation"), host::Json(generated));
  EXPECT_EQ(only_default.data.at("configurable").at("thread_id"), "other");
}

TEST(BaseLangGraphAgentRuns, TurnsOnOneThreadOfACheckpointedAgentBuildOnEachOther) {
  auto options = agent_options(
      "remembering", testing::scripted_invoker({ScriptedResponse::answer("hi Ann"), ScriptedResponse::answer("Ann")}));
  options.thread_id_key = "conversation";
  // The test keeps its own pointer to the saver so that it can ask for the stored threads after
  // the runs.
  auto saver = std::make_shared<::langgraph::InMemorySaver>();
  options.checkpointer = saver;
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));

  const host::JsonObject on_thread{{"configurable", {{"conversation", "c-7"}}}};
  agent->run("I am Ann", on_thread);
  const host::Json second = agent->run("who am I?", on_thread);
  EXPECT_EQ(second.at("output"), "Ann");
  // Two messages stored by the first turn plus the second question and its answer make four.
  EXPECT_EQ(second.at("full_final_state").at("messages").as_array().size(), 4u);
  // The saver knows one thread, under the value given as "conversation": neither turn was stored
  // under a generated id.
  EXPECT_EQ(saver->thread_ids(), std::vector<std::string>{"c-7"});
}

// Options handed by reference get the thread id their first run generated, so that the next run
// with them goes on on that thread.
TEST(BaseLangGraphAgentRuns, OptionsHandedByReferenceKeepTheThreadTheirFirstRunMade) {
  // The answers are used in order: the first two by the blocking runs, the last two by the awaited
  // ones.
  auto options = agent_options("remembering", testing::scripted_invoker({ScriptedResponse::answer("hi Ann"),
                                                                         ScriptedResponse::answer("Ann"),
                                                                         ScriptedResponse::answer("hi Bo"),
                                                                         ScriptedResponse::answer("Bo")}));
  options.checkpointer = std::make_shared<::langgraph::InMemorySaver>();
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));

  // The map is empty but present, which gives the generated id a place to be written back to.
  host::JsonObject blocking{{"configurable", host::JsonObject{}}};
  agent->run("I am Ann", std::ref(blocking));
  const host::Json blocking_second = agent->run("who am I?", std::ref(blocking));
  EXPECT_EQ(blocking_second.at("full_final_state").at("messages").as_array().size(), 4u);
  EXPECT_EQ(blocking.at("configurable").at("thread_id").as_string().size(), 36u);

  host::JsonObject awaited{{"configurable", host::JsonObject{{"user", "u"}}}};
  // The first arun is awaited to its end before the second starts, so the id is already in the map
  // when the second reads it. The lambda's reference captures stay valid because run_blocking
  // finishes the coroutine within this statement.
  const host::Json awaited_second = host::run_blocking([&]() -> host::Task<host::Json> {
    co_await agent->arun("I am Bo", std::ref(awaited));
    co_return co_await agent->arun("who am I?", std::ref(awaited));
  }());
  EXPECT_EQ(awaited_second.at("output"), "Bo");
  // Four and not eight: these options got a thread of their own, apart from the one the blocking
  // runs made on the same agent.
  EXPECT_EQ(awaited_second.at("full_final_state").at("messages").as_array().size(), 4u);
  EXPECT_EQ(awaited.at("configurable").at("user"), "u");
}

TEST(BaseLangGraphAgentRuns, MetadataOptionPassesUnchanged) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("metadata"));
  EXPECT_EQ(agent->_extract_metadata_from_kwargs(RunKwargs{}), host::Json(host::JsonObject{}));
  const host::JsonObject nested{{"tool_configs", {{"t", {{"k", 1}}}}}};
  EXPECT_EQ(agent->_extract_metadata_from_kwargs(RunKwargs(host::JsonObject{{"metadata", nested}})), host::Json(nested));
  // An explicit null stays null, whereas a missing option gives an empty map.
  EXPECT_TRUE(agent->_extract_metadata_from_kwargs(RunKwargs(host::JsonObject{{"metadata", nullptr}})).is_null());
}

TEST(BaseLangGraphAgentRuns, TheAnswerOfAFinalState) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("extract"));
  const host::Json no_output = "Error: Could not extract output from agent's final state.";
  const host::Json parts = host::JsonArray{host::JsonObject{{"type", "text"}, {"text", "a"}}};
  // The expected value is JSON and not a string because message content may be a list of parts,
  // which is returned as it is.
  struct Case {
    const char* what;
    host::Json state;
    host::Json expected;
  };
  // The last message wins whatever its type, and even when its content is empty: with AI content
  // "" and output "x" the answer is "". "output" counts only without messages and only as text, so
  // 3 gives the error text. A bare list is judged by its last item: a text is the answer itself, a
  // message gives its content, and a map such as {"a": 1} gives the error text.
  const std::vector<Case> cases = {
      {"last AI message", host::JsonObject{{"messages", {human("q"), ai("answer")}}}, "answer"},
      {"empty AI content ignores output", host::JsonObject{{"messages", {ai("")}}, {"output", "x"}}, ""},
      {"AI content parts", host::JsonObject{{"messages", {ai(parts)}}}, parts},
      {"last human message", host::JsonObject{{"messages", {human("just me")}}}, "just me"},
      {"last tool message", host::JsonObject{{"messages", {tool_message("42")}}}, "42"},
      {"no messages, text output", host::JsonObject{{"messages", host::JsonArray{}}, {"output", "from output"}}, "from output"},
      {"no messages, other output", host::JsonObject{{"output", 3}}, no_output},
      {"a text", "plain", "plain"},
      {"the empty text", "", ""},
      {"empty list", host::JsonArray{}, no_output},
      {"list ending in AI", host::JsonArray{"x", ai("y")}, "y"},
      {"list ending in text", host::JsonArray{ai("y"), "z"}, "z"},
      {"list ending in map", host::JsonArray{host::JsonObject{{"a", 1}}}, no_output},
      {"number", 7, no_output},
      {"null", nullptr, no_output},
  };
  // The case's description is printed on a mismatch, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(agent->_extract_output_from_final_state(c.state), c.expected) << c.what;
}

}  // namespace
}  // namespace tavren_agents::agent
