// Blocking tool bodies on the worker pool: a body that runs another agent's blocking run never
// stalls the pool however many run at once, and a burst of slow bodies neither waits its turn
// nor holds up a fast tool that comes after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "host/testing/arrivals.hpp"
#include "host/testing/run_task.hpp"
#include "host/testing/small_pool.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

namespace ti = tavren_inference;
using langchain_core::ToolOutput;

// Whether `n` have arrived within a few seconds; the loop turns meanwhile.
host::Task<bool> bodies_arrived(const host::testing::Arrivals& arrivals, std::size_t n) {
  for (int turn = 0; turn < 2500 && arrivals.count() < n; ++turn) co_await host::sleep(0.002);
  co_return arrivals.count() >= n;
}

// Each outer body holds its pool thread until the pool is full, then runs an agent whose own
// blocking tool goes to the pool too; one body more than the pool has threads waits for one of
// them. A pool that queued the inner tools behind it would never free: the alarm ends the child.
TEST(BlockingToolBodiesConcurrency, BodiesThatRunAnAgentBlockinglyNeverStallThePool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(host::testing::exit_with_pool_of(4, 30, [](std::size_t pool) {
                host::testing::Arrivals started;
                auto ask_inner = testing::text_tool("ask_inner", [&](host::JsonObject) {
                  started.arrive();
                  started.wait_for(pool);
                  auto inner = testing::make_scripted_agent(
                      {ti::ScriptedResponse::calls({{"c1", "lookup", {}}}), ti::ScriptedResponse::answer("inner done")},
                      {testing::text_tool("lookup", [](host::JsonObject) { return ToolOutput("found"); })});
                  return ToolOutput(inner.agent->run("look it up").at("output"));
                });
                const std::vector<ToolOutput> answers = host::testing::run(
                    [&]() -> host::Task<std::vector<ToolOutput>> {
                      std::vector<host::Task<ToolOutput>> calls;
                      for (std::size_t i = 0; i <= pool; ++i) calls.push_back(ask_inner->ainvoke(host::JsonObject{}));
                      co_return co_await host::gather(std::move(calls));
                    }(),
                    25);
                std::size_t done = 0;
                for (const ToolOutput& answer : answers) done += answer.value() == host::Json("inner done");
                return done == pool + 1;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(BlockingToolBodiesConcurrency, AFastToolAnswersWhileSixtyFourSlowOnesRun) {
  host::testing::Arrivals slow_bodies;
  auto slow = testing::text_tool("slow", [&](host::JsonObject) {
    slow_bodies.hold();
    return ToolOutput("slow");
  });
  auto fast = testing::text_tool("fast", [](host::JsonObject) { return ToolOutput("fast"); });
  host::testing::run(
      [&]() -> host::Task<void> {
        std::vector<host::Task<ToolOutput>> calls;
        for (int i = 0; i < 64; ++i) calls.push_back(slow->ainvoke(host::JsonObject{}));
        auto running = host::create_task(host::gather(std::move(calls)));
        EXPECT_TRUE(co_await bodies_arrived(slow_bodies, 64)) << slow_bodies.count() << " of 64 ran at once";
        try {
          auto answer = co_await host::wait_for(fast->ainvoke(host::JsonObject{}), 3);
          EXPECT_EQ(answer.value(), host::Json("fast"));
        } catch (const host::TimeoutError&) {
          ADD_FAILURE() << "the fast tool waited behind the slow ones";
        }
        slow_bodies.open();
        EXPECT_EQ((co_await running.result()).size(), 64u);
      }(),
      30);
}

}  // namespace
}  // namespace tavren_agents::agent
