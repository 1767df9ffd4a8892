// What the A2A stream saves to memory: once, early at its first final response or at its end,
// off the event loop; a save that was made counts, whatever the memory service did with it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "tavren_agents/agent/base_langgraph_agent_stream_test_support.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using namespace testing;
using host::Json;
using host::JsonObject;

// Fails its first `failures` saves, then records like its base.
class FlakyMemory : public RecordingMemory {
 public:
  explicit FlakyMemory(int failures) : failures_(failures) {}
  void save_interaction(std::string_view user_text, std::string_view ai_text, const std::string& user_id) override {
    if (failures_.fetch_sub(1) > 0) throw host::ConnectionError("memory service unreachable");
    RecordingMemory::save_interaction(user_text, ai_text, user_id);
  }

 private:
  std::atomic<int> failures_;
};

// A log sink that breaks on the lines holding `trigger`: logging them raises.
class BreakingFilter : public host::LogFilter {
 public:
  explicit BreakingFilter(std::string trigger) : trigger_(std::move(trigger)) {}
  bool filter(host::LogRecord& record) override {
    if (record.msg.find(trigger_) != std::string::npos) throw host::RuntimeError("log sink down");
    return true;
  }

 private:
  std::string trigger_;
};

class FilterOnAgentLogger {
 public:
  explicit FilterOnAgentLogger(std::string trigger)
      : logger_(utils::LoggerManager::instance().get_logger("tavren_agents.agent.base_langgraph_agent")),
        filter_(std::make_shared<BreakingFilter>(std::move(trigger))) {
    logger_.add_filter(filter_);
  }
  ~FilterOnAgentLogger() { logger_.remove_filter(filter_); }
  FilterOnAgentLogger(const FilterOnAgentLogger&) = delete;
  FilterOnAgentLogger& operator=(const FilterOnAgentLogger&) = delete;

 private:
  host::Logger& logger_;
  std::shared_ptr<BreakingFilter> filter_;
};

std::shared_ptr<ReplayAgent> agent_with(std::shared_ptr<RecordingMemory> memory, std::deque<ReplayStep> steps) {
  auto agent = ReplayAgent::make("keeper", std::move(steps));
  agent->memory = std::move(memory);
  return agent;
}

std::vector<std::string> contents(const std::vector<JsonObject>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.emplace_back(record.at("content").as_string());
  return out;
}

TEST(A2AStreamMemory, AFinalResponseIsSavedEarlyOnceOffTheLoop) {
  auto memory = std::make_shared<RecordingMemory>();
  // Two final responses: the first is saved, the second is not saved again.
  auto agent = agent_with(memory, {step(messages({answer("First.")})), step(messages({answer("Second.")}))});
  AgentLogCapture logs;

  auto records = stream_all(*agent, "hello", {{"memory_user_id", "user-7"}});
  EXPECT_EQ(contents(records).back(), "Second.");
  ASSERT_EQ(memory->saves().size(), 1u);
  EXPECT_EQ(memory->saves()[0].user_text, "hello");
  EXPECT_EQ(memory->saves()[0].ai_text, "First.");
  EXPECT_EQ(memory->saves()[0].user_id, "user-7");
  EXPECT_EQ(logs.count("Agent 'keeper': A2A persisting memory early (len=6) for user_id='user-7'"), 1u);
  EXPECT_FALSE(logs.contains("persisting memory after stream"));
  // The search and the save reach the memory service on worker threads, not the loop's.
  ASSERT_EQ(memory->threads().size(), 2u);
  for (const std::thread::id& used : memory->threads()) EXPECT_NE(used, std::this_thread::get_id());
}

TEST(A2AStreamMemory, WithoutAFinalResponseTheEndSavesTheOutputOfTheFinalState) {
  auto memory = std::make_shared<RecordingMemory>();
  // Cut off by its length: no final response, but the state's last answer is the output.
  auto agent = agent_with(memory, {step(messages({answer("Half an answ", "length")}))});
  AgentLogCapture logs;

  auto records = stream_all(*agent, "tell me");
  EXPECT_EQ(contents(records).back(), "Stream finished.");
  ASSERT_EQ(memory->saves().size(), 1u);
  EXPECT_EQ(memory->saves()[0].ai_text, "Half an answ");
  EXPECT_EQ(memory->saves()[0].user_id, agent->memory_agent_id);
  EXPECT_EQ(logs.count("Agent 'keeper': A2A persisting memory after stream (len=12) for user_id='" +
                       agent->memory_agent_id + "'"),
            1u);
  EXPECT_FALSE(logs.contains("persisting memory early"));
}

TEST(A2AStreamMemory, AnEarlySaveTheServiceFailedStillCountsAsTheStreamsSave) {
  auto memory = std::make_shared<FlakyMemory>(1);
  // The first final response's save fails at the service: neither the second one nor the end
  // saves again.
  auto agent = agent_with(memory, {step(messages({answer("Kept.")})), step(messages({answer("Again.")}))});
  AgentLogCapture logs;

  auto records = stream_all(*agent, "remember");
  EXPECT_EQ(contents(records).back(), "Again.");
  EXPECT_EQ(logs.count("Memory: save_interaction ignored error: memory service unreachable"), 1u);
  EXPECT_TRUE(memory->saves().empty());
  EXPECT_EQ(logs.count("A2A persisting memory early"), 1u);
  EXPECT_FALSE(logs.contains("persisting memory after stream"));
}

TEST(A2AStreamMemory, AMemoryThatAlwaysFailsIsLoggedAndTheStreamStillCompletes) {
  const std::deque<ReplayStep> script = {step(messages({calls({call("get_time", "call_1")})})),
                                         step(messages({tool_result("get_time", "call_1", "noon")})),
                                         step(messages({answer("It is noon.")}))};
  auto plain = stream_all(*ReplayAgent::make("keeper", script), "time?");

  auto memory = std::make_shared<FlakyMemory>(100);
  auto agent = agent_with(memory, script);
  AgentLogCapture logs;
  auto records = stream_all(*agent, "time?");
  EXPECT_EQ(contents(records), contents(plain));
  EXPECT_TRUE(memory->saves().empty());
  EXPECT_EQ(logs.count("Memory: save_interaction ignored error: memory service unreachable"), 1u);  // early only
}

TEST(A2AStreamMemory, ABrokenLogLineDoesNotStopTheSave) {
  // Table: the line whose logging raises.
  for (const std::string trigger : {"A2A persisting memory early", "Memory: Saving interaction"}) {
    SCOPED_TRACE(trigger);
    auto memory = std::make_shared<RecordingMemory>();
    auto agent = agent_with(memory, {step(messages({answer("Saved anyway.")}))});
    AgentLogCapture logs;  // lets the info lines through to the broken filter
    FilterOnAgentLogger broken(trigger);
    auto records = stream_all(*agent, "q");
    EXPECT_EQ(contents(records).back(), "Saved anyway.");
    ASSERT_EQ(memory->saves().size(), 1u);
    EXPECT_EQ(memory->saves()[0].ai_text, "Saved anyway.");
  }
}

TEST(A2AStreamMemory, WithoutMemoryTheEndAnnouncesItsSaveAndSavesNothing) {
  // Table: a final response, and an answer cut off by its length (the final state's output).
  for (const std::string finish : {"stop", "length"}) {
    SCOPED_TRACE(finish);
    auto agent = ReplayAgent::make("forgetful", {step(messages({answer("Gone.", finish)}))});
    AgentLogCapture logs;
    auto records = stream_all(*agent, "q");
    EXPECT_FALSE(records.empty());
    EXPECT_FALSE(logs.contains("persisting memory early"));
    EXPECT_EQ(logs.count("Agent 'forgetful': A2A persisting memory after stream (len=5) for user_id='" +
                         agent->memory_agent_id + "'"),
              1u);
    EXPECT_EQ(logs.count("Memory: Skipping save_interaction - memory disabled or empty"), 1u);
  }
}

TEST(A2AStreamMemory, AFailedStreamSavesNothingAtItsEnd) {
  auto memory = std::make_shared<RecordingMemory>();
  ReplayStep failing;
  failing.error = std::make_exception_ptr(host::RuntimeError("graph broke"));
  auto agent = agent_with(memory, {step(messages({answer("partial", "length")})), failing});
  auto records = stream_all(*agent, "q");
  EXPECT_EQ(records.back().at("status"), Json("failed"));
  EXPECT_TRUE(memory->saves().empty());
}

}  // namespace
}  // namespace tavren_agents::agent
