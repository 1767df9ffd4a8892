/*
 * Tests the executor with agents whose plans are plain functions of the steps taken so far, so no
 * model is needed. The `run` helper drives ainvoke to its end, and RecordingCallbacks turns each
 * event into a short text whose order the tests compare. They cover actions that must overlap,
 * parsing errors with handling on and off, agents that throw, and the constructor's checks
 * together with the colour mapping. The blocking invoke is not exercised.
 */
#include "platform/langchain_agents/agent_executor.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/testing/thrown_kinds.hpp"
#include "host/timefmt.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langchain_core/structured_tool.hpp"

namespace langchain_agents {
namespace {

using host::Json;
using host::JsonObject;

// Plans by a function of the steps taken so far.
class FunctionAgent : public BaseMultiActionAgent {
 public:
  using Planner = std::function<AgentPlan(const std::vector<AgentStep>&)>;
  explicit FunctionAgent(Planner planner) : planner_(std::move(planner)) {}
  std::vector<std::string> input_keys() const override { return {"input"}; }
  AgentPlan plan(std::vector<AgentStep> steps, langchain_core::Callbacks, JsonObject) override { return planner_(steps); }
  host::Task<AgentPlan> aplan(std::vector<AgentStep> steps, langchain_core::Callbacks, JsonObject) override {
    // An exception from the planner is thrown inside the coroutine and reaches the executor when
    // it awaits the plan, which is how the tests below simulate failing agents.
    co_return planner_(steps);
  }

 private:
  Planner planner_;
};

// Keeps one text per event in the order of arrival, leaving out run ids and payloads. A missing
// colour is written as "-", so a test can tell it from a named one.
class RecordingCallbacks : public langchain_core::ChainCallbackHandler {
 public:
  host::Task<> on_chain_start(std::string, JsonObject) override { return record("start"); }
  host::Task<> on_agent_action(std::string, AgentAction action, bool, std::optional<std::string> color) override {
    return record("action " + action.tool + " " + color.value_or("-"));
  }
  host::Task<> on_agent_finish(std::string, AgentFinish, bool, std::optional<std::string>) override {
    return record("finish");
  }
  host::Task<> on_chain_end(std::string, JsonObject) override { return record("end"); }
  host::Task<> on_chain_error(std::string, std::string error) override { return record("error " + error); }
  std::vector<std::string> seen;

 private:
  // A coroutine, so the text is appended when its body runs. Taking it by value keeps it alive in
  // the coroutine's frame after the handler that made it has returned.
  host::Task<> record(std::string what) {
    seen.push_back(std::move(what));
    co_return;
  }
};

// Serves the construction test as a tool with a chosen name; its body does not run there, as the
// constructor throws first.
langchain_core::ToolPtr sleeper(std::string name) {
  return langchain_core::tool(std::move(name), "Sleeps a little.", langchain_core::make_args_schema({}),
                              [](JsonObject) -> host::Task<Json> {
                                co_await host::sleep(0.01);
                                co_return Json("slept");
                              });
}

// "wait" finishes only once "signal" ran: the two can only both end when they run together.
std::vector<langchain_core::ToolPtr> rendezvous_tools() {
  // Shared by both lambdas, which keep the event alive after this function returns.
  auto event = std::make_shared<host::AsyncEvent>();
  auto wait = langchain_core::tool("wait", "Waits for the signal.", langchain_core::make_args_schema({}),
                                   [event](JsonObject) -> host::Task<Json> {
                                     // The bound makes a one-at-a-time run fail after two seconds
                                     // instead of hanging, as "signal" would never get its turn.
                                     co_await host::wait_for(event->wait(), 2.0);
                                     co_return Json("signalled");
                                   });
  auto signal = langchain_core::tool("signal", "Signals.", langchain_core::make_args_schema({}),
                                     [event](JsonObject) -> host::Task<Json> {
                                       event->set();
                                       co_return Json("sent");
                                     });
  return {wait, signal};
}

JsonObject run(AgentExecutor& executor, langchain_core::ChainCallbackHandlers callbacks = {}) {
  return net::testing::run([&]() -> host::Task<JsonObject> {
    // A bare text, so every run also goes through the single-key branch of prepare_inputs and
    // begins with {"input": "go"}.
    Json input("go");
    co_return co_await executor.ainvoke(std::move(input), callbacks);
  });
}

// The first plan sees no steps and asks for both tools; the second sees their two steps and
// finishes with "done after 2".
TEST(AgentExecutorLoopTest, ActionsOfOneStepRunTogetherAndCallbacksSeeTheRun) {
  auto agent = std::make_shared<FunctionAgent>([](const std::vector<AgentStep>& steps) -> AgentPlan {
    if (steps.empty()) return std::vector<AgentAction>{{"wait", JsonObject{}, ""}, {"signal", JsonObject{}, ""}};
    return AgentFinish{JsonObject{{"output", "done after " + std::to_string(steps.size())}}, ""};
  });
  AgentExecutor executor(agent, rendezvous_tools(), AgentExecutorSettings{});
  auto callbacks = std::make_shared<RecordingCallbacks>();
  const double start = host::monotonic_seconds();
  JsonObject result = run(executor, {callbacks});
  // Stays below the two-second bound inside "wait", so it holds only if the signal arrived while
  // "wait" was still pending.
  EXPECT_LT(host::monotonic_seconds() - start, 1.5);
  EXPECT_EQ(result, (JsonObject{{"input", "go"}, {"output", "done after 2"}}));
  // Both actions are reported before the finish, in plan order and in the fixed green rather than
  // the tools' own colours.
  EXPECT_EQ(callbacks->seen, (std::vector<std::string>{"start", "action wait green", "action signal green", "finish", "end"}));
}

// The agent fails only while it has no steps. With handling on, the error becomes step one, and
// the second plan returns that step's observation as its output; with handling off, the first
// failure ends the run.
TEST(AgentExecutorLoopTest, ParsingErrorsGoBackToTheAgentOnlyWhenAsked) {
  auto agent = std::make_shared<FunctionAgent>([](const std::vector<AgentStep>& steps) -> AgentPlan {
    if (steps.empty()) throw langchain_core::OutputParserException("could not parse: blah");
    return AgentFinish{JsonObject{{"output", steps[0].observation}}, ""};
  });
  AgentExecutorSettings handling;
  handling.handle_parsing_errors = true;
  AgentExecutor forgiving(agent, {}, handling);
  EXPECT_EQ(run(forgiving).at("output"), "Invalid or incomplete response");

  AgentExecutor strict(agent, {}, AgentExecutorSettings{});
  auto callbacks = std::make_shared<RecordingCallbacks>();
  try {
    run(strict, {callbacks});
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("This is the error: could not parse: blah"), std::string::npos);
  }
  // A result of 0 from rfind with position 0 means that the text starts with "error ", so the
  // handlers heard of the failure last.
  EXPECT_EQ(callbacks->seen.back().rfind("error ", 0), 0u);
}

// The agent a user hands the executor may throw anything: an int ends the run as an ordinary error
// does, with the callbacks told.
TEST(AgentExecutorLoopTest, AgentThrowingAnythingEndsTheRunWithItsError) {
  const auto cases = host::testing::an_error_and_an_int([] { throw host::RuntimeError("boom"); }, "boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing `c` by reference is enough, as the run ends within this turn of the loop.
    auto agent = std::make_shared<FunctionAgent>([&](const std::vector<AgentStep>&) -> AgentPlan {
      c.raise();
      return AgentFinish{};
    });
    AgentExecutor executor(agent, {}, AgentExecutorSettings{});
    auto callbacks = std::make_shared<RecordingCallbacks>();
    try {
      run(executor, {callbacks});
      ADD_FAILURE() << "the run did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (...) {
      ADD_FAILURE() << "the run failed with something other than an ordinary error";
    }
    // The exact list also shows that neither "finish" nor "end" follows an error.
    EXPECT_EQ(callbacks->seen, (std::vector<std::string>{"start", "error " + c.text}));
  }
}

TEST(AgentExecutorLoopTest, ConstructionChecksTools) {
  class Restricted : public FunctionAgent {
   public:
    // The planner can be null because construction fails before anything is planned.
    Restricted() : FunctionAgent(nullptr) {}
    std::optional<std::vector<std::string>> get_allowed_tools() const override { return std::vector<std::string>{"a"}; }
  };
  EXPECT_THROW(AgentExecutor(std::make_shared<Restricted>(), {sleeper("b")}, {}), host::ValidationError);
  auto direct = sleeper("a");
  // The name now matches the allowed "a", so the set comparison passes and return_direct alone
  // causes the error.
  direct->return_direct = true;
  EXPECT_THROW(AgentExecutor(std::make_shared<Restricted>(), {direct}, {}), host::ValidationError);
  EXPECT_THROW(AgentExecutor(nullptr, {}, {}), host::ValidationError);
  // Without yellow the order is blue, pink, green, red, and the three names take the first three.
  EXPECT_EQ(get_color_mapping({"x", "y", "z"}, {"yellow"}),
            (ColorMapping{{"x", "blue"}, {"y", "pink"}, {"z", "green"}}));
}

}  // namespace
}  // namespace langchain_agents
