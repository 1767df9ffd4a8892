/*
 * Pins down how step numbers behave across nested scopes and across tasks. Each test begins in a
 * new host::Context, so a count left by one cannot reach the next. One test walks a single
 * sequence through scope starts and ends, and two check when a child task shares that sequence
 * with its parent.
 */
#include "tavren_agents/utils/step_counter.hpp"

#include "host/task.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::utils {
namespace {

// Runs `fn` in a context that holds no step counter yet.
template <class F>
void in_fresh_context(F fn) {
  host::Context fresh;
  fresh.run(fn);
}

TEST(StepCounter, ScopesNestAndOnlyTheOutermostRestarts) {
  in_fresh_context([] {
    EXPECT_EQ(get_next_step_number(), 1);
    EXPECT_EQ(get_next_step_number(), 2);
    start_step_counter_scope();
    EXPECT_EQ(get_next_step_number(), 1);
    EXPECT_EQ(get_next_step_number(), 2);
    // The start value 100 is ignored because a scope is already open, so the count goes on to 3.
    start_step_counter_scope(100);
    EXPECT_EQ(get_next_step_number(), 3);
    end_step_counter_scope();
    EXPECT_EQ(get_next_step_number(), 4);
    end_step_counter_scope();
    // Ending the outermost scope does not bring back the count from before it, so 5 follows here
    // and not 3.
    EXPECT_EQ(get_next_step_number(), 5);
    end_step_counter_scope();  // at depth 0: nothing
    EXPECT_EQ(_ensure_step_counter_state()->depth, 0);
    start_step_counter_scope(10);
    EXPECT_EQ(get_next_step_number(), 10);
    start_step_counter_scope(100);
    EXPECT_EQ(get_next_step_number(), 11);
    end_step_counter_scope();
    end_step_counter_scope();
    start_step_counter_scope(0);
    EXPECT_EQ(get_next_step_number(), 0);
  });
}

TEST(StepCounter, SharedWithTasksStartedFromAContextHoldingIt) {
  in_fresh_context([] {
    host::run_blocking([]() -> host::Task<> {
      start_step_counter_scope();
      EXPECT_EQ(get_next_step_number(), 1);
      auto child = host::create_task([]() -> host::Task<std::int64_t> {
        start_step_counter_scope();  // nested: continues the parent's sequence
        const auto a = get_next_step_number();
        const auto b = get_next_step_number();
        end_step_counter_scope();
        co_return a * 10 + b;
      }());
      // The child draws 2 and 3, giving 2 * 10 + 3 = 23, and the parent then goes on at 4.
      EXPECT_EQ(co_await child.result(), 23);
      EXPECT_EQ(get_next_step_number(), 4);
    }());
  });
}

TEST(StepCounter, TaskFromAContextWithoutRecordKeepsItsOwn) {
  in_fresh_context([] {
    host::run_blocking([]() -> host::Task<> {
      auto child = host::create_task([]() -> host::Task<std::int64_t> { co_return get_next_step_number(); }());
      EXPECT_EQ(co_await child.result(), 1);
      // The child's record stayed in its own context, so the parent starts at 1; a shared record
      // would give 2.
      EXPECT_EQ(get_next_step_number(), 1);
    }());
  });
}

}  // namespace
}  // namespace tavren_agents::utils
