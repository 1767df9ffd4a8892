// The turns of one agent's thread across kinds of run: a circle of agents that each hold their own
// thread and delegate to each other ends with one refusal instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::agent {
namespace {

namespace ti = tavren_inference;

// Delegates to `peer` at its first request and answers every later one; the first request waits
// at `both_running` until the other agent's first request has come too.
class CircleInvoker : public ti::ScriptedLMInvoker {
 public:
  CircleInvoker(std::string peer, std::string answer, std::latch& both_running)
      : both_running_(both_running) {
    script().set_responder([peer = std::move(peer), answer = std::move(answer)](std::size_t i) {
      if (i == 0)
        return ti::ScriptedResponse::calls(
            {{"d", "delegate_to_" + peer, host::JsonObject{{"query", "help"}}}});
      return ti::ScriptedResponse::answer(answer);
    });
  }

  // The texts of the tool results the model was given.
  std::vector<std::string> tool_answers() const {
    std::vector<std::string> texts;
    for (const auto& request : calls())
      for (const auto& message : request.messages)
        for (const auto& result : message.tool_results())
          texts.push_back(host::py_str(result.output));
    return texts;
  }

 protected:
  host::Task<ti::LMOutput> _invoke(const Request& request) override {
    // Blocks this run's own loop only: each root run has a loop of its own.
    if (!first_done_.exchange(true)) both_running_.arrive_and_wait();
    co_return co_await ScriptedLMInvoker::_invoke(request);
  }

 private:
  std::latch& both_running_;
  std::atomic<bool> first_done_{false};
};

std::shared_ptr<LangGraphReactAgent> circle_agent(std::string name, std::shared_ptr<CircleInvoker> invoker,
                                                  bool checkpointed) {
  LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.model = std::move(invoker);
  if (checkpointed) options.checkpointer = std::make_shared<::langgraph::InMemorySaver>();
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

void expect_circle_refused_once(bool checkpointed) {
  std::latch both_running(2);
  auto a_model = std::make_shared<CircleInvoker>("B", "A answers", both_running);
  auto b_model = std::make_shared<CircleInvoker>("A", "B answers", both_running);
  auto a = circle_agent("A", a_model, checkpointed);
  auto b = circle_agent("B", b_model, checkpointed);
  a->register_delegation_agents({b});
  b->register_delegation_agents({a});

  auto stream_on_t = [](std::shared_ptr<LangGraphReactAgent> agent, std::string* last) {
    try {
      const std::vector<host::JsonObject> events =
          host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
            auto stream = agent->arun_a2a_stream(
                "go", host::JsonObject{{"configurable", {{"thread_id", "t"}}}});
            auto collected = net::testing::collect(std::move(stream));
            auto bounded = host::wait_for(std::move(collected), 5.0);
            co_return co_await std::move(bounded);
          }());
      *last = events.empty() ? std::string() : host::py_str(events.back().at("content"));
    } catch (const std::exception& error) {
      *last = std::string("raised: ") + error.what();
    }
  };
  std::string a_last;
  std::string b_last;
  std::thread a_run(stream_on_t, a, &a_last);
  std::thread b_run(stream_on_t, b, &b_last);
  a_run.join();
  b_run.join();

  EXPECT_EQ(a_last, "A answers");
  EXPECT_EQ(b_last, "B answers");
  // One of the two delegations closed the circle and was refused; the other waited its turn.
  int refused = 0;
  for (const auto* model : {a_model.get(), b_model.get()})
    for (const std::string& answer : model->tool_answers())
      if (answer.find("is held by a run that waits for this one") != std::string::npos) ++refused;
  EXPECT_EQ(refused, 1) << ::testing::PrintToString(a_model->tool_answers())
                        << ::testing::PrintToString(b_model->tool_answers());
}

// A streams on thread "t" and B streams on "t", each holding its own turn; then A delegates to B
// and B to A, each sub-run under "t". Each delegation would wait for the other's stream, which
// waits for it: the second wait is refused, and both runs end. With a checkpointer of its own,
// each sub-run holds its stored thread while it waits for the other's stream: the same circle.
TEST(ThreadTurnsConcurrency, AgentsDelegatingToEachOtherAcrossTheirHeldThreadsEndInsteadOfHanging) {
  for (const bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "a checkpointer each" : "no checkpointer");
    expect_circle_refused_once(checkpointed);
  }
}

}  // namespace
}  // namespace tavren_agents::agent
