// The memory hooks of a graph agent against a memory that records what it is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/task.hpp"
#include "host/testing/thread_gate.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;
using testing::AgentLogCapture;
using testing::agent_options;
using testing::OneNodeAgent;
using testing::RecordingMemory;

struct MemoryAgent {
  std::shared_ptr<tavren_inference::ScriptedLMInvoker> invoker;
  std::shared_ptr<OneNodeAgent> agent;
  std::shared_ptr<RecordingMemory> memory;
};

MemoryAgent memory_agent(std::vector<ScriptedResponse> script) {
  MemoryAgent m;
  m.invoker = testing::scripted_invoker(std::move(script));
  m.agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("memo", m.invoker));
  m.memory = std::make_shared<RecordingMemory>();
  m.memory->hits = host::JsonArray{host::JsonObject{{"memory", "likes tea"}}};
  m.agent->memory = m.memory;
  return m;
}

std::string last_user_text(const tavren_inference::ScriptedLMInvoker& invoker) {
  const auto calls = invoker.calls();
  return calls.back().messages.back().text();
}

TEST(BaseLangGraphAgentMemory, ARunSearchesBeforeTheGraphAndSavesTheExchangeAfterIt) {
  MemoryAgent m = memory_agent({ScriptedResponse::answer("Tea, then."), ScriptedResponse::answer("Noted.")});
  const std::thread::id loop_thread = std::this_thread::get_id();

  const host::Json result = m.agent->run("What should I drink?");
  EXPECT_EQ(result.at("output"), "Tea, then.");
  EXPECT_EQ(last_user_text(*m.invoker), "<MEM>likes tea;</MEM>\nWhat should I drink?");
  ASSERT_EQ(m.memory->searches().size(), 1u);
  EXPECT_EQ(m.memory->searches()[0].query, "What should I drink?");
  EXPECT_EQ(m.memory->searches()[0].user_id, m.agent->memory_agent_id);
  EXPECT_EQ(m.memory->searches()[0].limit, std::optional<std::int64_t>(5));
  ASSERT_EQ(m.memory->saves().size(), 1u);
  EXPECT_EQ(m.memory->saves()[0].user_text, "What should I drink?");  // the query before augmentation
  EXPECT_EQ(m.memory->saves()[0].ai_text, "Tea, then.");

  // A run's own user id scopes both; an empty one falls back to the agent's.
  m.agent->run("Remember that.", {{"memory_user_id", "user-9"}});
  EXPECT_EQ(m.memory->searches()[1].user_id, "user-9");
  EXPECT_EQ(m.memory->saves()[1].user_id, "user-9");
  // The runs reach the memory service off the event loop's thread.
  ASSERT_EQ(m.memory->threads().size(), 4u);
  for (const std::thread::id& used : m.memory->threads()) EXPECT_NE(used, loop_thread);

  EXPECT_EQ(m.agent->_memory_search("q", std::string()).size(), 1u);
  EXPECT_EQ(m.memory->searches()[2].user_id, m.agent->memory_agent_id);
}

TEST(BaseLangGraphAgentMemory, AMemoryThatFailsOrLacksOperationsNeverCostsTheAnswer) {
  MemoryAgent m = memory_agent({ScriptedResponse::answer("one"), ScriptedResponse::answer("two"),
                                ScriptedResponse::answer("three")});
  AgentLogCapture logs;
  m.memory->fail_search = true;
  m.memory->fail_save = true;
  EXPECT_EQ(m.agent->run("first").at("output"), "one");
  EXPECT_EQ(last_user_text(*m.invoker), "first");
  EXPECT_TRUE(logs.contains("Memory: search ignored error: memory service unreachable"));
  EXPECT_TRUE(logs.contains("Memory: save_interaction ignored error: memory service unreachable"));

  m.memory->fail_search = false;
  m.memory->offers_format = false;
  m.memory->offers_save = false;
  EXPECT_EQ(m.agent->run("second").at("output"), "two");
  EXPECT_EQ(last_user_text(*m.invoker), "second");  // hits but no formatter: the query as it was
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            std::vector<std::string>{"Memory: save_interaction method NOT available on memory adapter (type: RecordingMemory)"});

  m.memory->offers_search = false;
  auto [query, hits] = m.agent->_augment_query_with_memory("third");
  EXPECT_EQ(query, "third");
  EXPECT_TRUE(hits.empty());
}

// A memory a user hands the agent may throw anything: its failures still never cost the answer.
TEST(BaseLangGraphAgentMemory, AMemoryThrowingAnyKindNeverCostsTheAnswer) {
  const std::vector<std::function<void()>> raises{[] { throw 42; }, [] { throw "a C string"; }};
  for (const auto& raise : raises) {
    MemoryAgent m = memory_agent({ScriptedResponse::answer("one")});
    AgentLogCapture logs;
    m.memory->fail_search = true;
    m.memory->fail_save = true;
    m.memory->raise = raise;
    EXPECT_EQ(m.agent->run("first").at("output"), "one");
    EXPECT_TRUE(logs.contains("Memory: search ignored error: unknown error"));
    EXPECT_TRUE(logs.contains("Memory: save_interaction ignored error: unknown error"));
  }
}

TEST(BaseLangGraphAgentMemory, WithoutMemoryOrTextNothingIsSearchedOrSaved) {
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("no-memory"));
  AgentLogCapture logs;
  const host::Json structured = host::JsonObject{{"query", "q"}};
  EXPECT_EQ(agent->_augment_query_with_memory(structured).first, structured);
  EXPECT_EQ(agent->_augment_query_with_memory("q").first, "q");
  agent->_memory_save_interaction("user", "ai");
  EXPECT_EQ(logs.at(host::LogLevel::DEBUG),
            std::vector<std::string>{"Memory: Skipping save_interaction - memory disabled or empty"});

  MemoryAgent m = memory_agent({});
  EXPECT_EQ(m.agent->_augment_query_with_memory(structured).first, structured);
  EXPECT_TRUE(m.memory->searches().empty());
  m.agent->_memory_save_interaction("user", "");
  EXPECT_TRUE(m.memory->saves().empty());
}

TEST(BaseLangGraphAgentMemory, ASaveIsLoggedOnceWithShortPreviewsOfTheExchange) {
  MemoryAgent m = memory_agent({});
  AgentLogCapture logs;
  const std::string fifty(50, 'u');
  const std::string fifty_one = std::string(50, 'a') + "b";
  m.agent->_memory_save_interaction(fifty, fifty_one, std::string("user-1"));
  EXPECT_EQ(logs.at(host::LogLevel::INFO),
            std::vector<std::string>{"Memory: Saving interaction for user_id='user-1' - User: '" + fifty + "' AI: '" +
                                     std::string(50, 'a') + "...'"});
  EXPECT_TRUE(logs.at(host::LogLevel::DEBUG).empty());
  ASSERT_EQ(m.memory->saves().size(), 1u);
  EXPECT_EQ(m.memory->saves()[0].ai_text, fifty_one);
}

// A memory whose search and save wait at a gate. Once past it they touch nothing of their own:
// what the test sees is whether the agent, and the memory with it, lived while the operation ran.
class GatedMemory : public RecordingMemory {
 public:
  explicit GatedMemory(std::shared_ptr<host::testing::ThreadGate> gate) : gate_(std::move(gate)) {}
  host::JsonArray search(std::string_view, const std::string&, std::optional<std::int64_t>) override {
    std::shared_ptr<host::testing::ThreadGate> gate = gate_;
    gate->hold();
    return {};
  }
  void save_interaction(std::string_view, std::string_view, const std::string&) override {
    std::shared_ptr<host::testing::ThreadGate> gate = gate_;
    gate->hold();
  }

 private:
  std::shared_ptr<host::testing::ThreadGate> gate_;
};

// A search or a save runs on a worker thread, where a cancellation of its caller (a server's stop)
// does not reach: the agent, and its memory, live until it has ended, also when the last holder
// lets the agent go meanwhile.
TEST(BaseLangGraphAgentMemory, ASearchOrSaveInFlightKeepsItsAgentAfterItsCallerIsCancelled) {
  for (const bool saving : {false, true}) {
    SCOPED_TRACE(saving ? "save" : "search");
    auto gate = std::make_shared<host::testing::ThreadGate>();
    auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("memo"));
    agent->memory = std::make_shared<GatedMemory>(gate);
    const std::weak_ptr<OneNodeAgent> watch = agent;
    host::run_blocking([](std::shared_ptr<OneNodeAgent> agent, bool saving,
                          std::shared_ptr<host::testing::ThreadGate> gate) -> host::Task<void> {
      auto call = [](std::shared_ptr<OneNodeAgent> agent, bool saving) -> host::Task<void> {
        // Named: g++ 12 destroys a temporary of a co_await expression twice.
        if (saving) {
          host::Task<void> save = agent->_amemory_save_interaction("question", "answer", std::nullopt);
          co_await std::move(save);
        } else {
          auto search = agent->_aaugment_query_with_memory(host::Json("question"), std::nullopt);
          (void)co_await std::move(search);
        }
      };
      host::TaskHandle<void> running = host::create_task(call(std::move(agent), saving));
      auto wait_reached = [gate] { gate->wait_reached(); };
      co_await host::to_thread(std::move(wait_reached));
      running.cancel();
      try {
        co_await running.result();
      } catch (const host::CancelledError&) {
      }
    }(std::move(agent), saving, gate));
    EXPECT_FALSE(watch.expired()) << "the agent went while its memory was at work";
    gate->open();
    for (int tick = 0; tick < 1000 && !watch.expired(); ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch.expired()) << "the agent outlived the operation";
  }
}

}  // namespace
}  // namespace tavren_agents::agent
