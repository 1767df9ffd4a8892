// The threads host starts for blocking work begin with the stop signals blocked, whatever the
// program's thread that has them started.
#include "host/threads.hpp"

#include <gtest/gtest.h>

#include "host/blocking_loops.hpp"
#include "host/task.hpp"
#include "host/testing/run_task.hpp"
#include "host/testing/signal_masks.hpp"

namespace host {
namespace {

Task<bool> stop_signals_blocked_here() { co_return testing::blocks_stop_signals(); }

TEST(ThreadsConcurrency, EveryThreadHostStartsBlocksTheStopSignals) {
  testing::StopSignalsUnblockedHere program_thread;
  struct Seen {
    bool user_code = false, library = false, one_off = false, kept_loop = false, started = false;
  } seen;
  BlockingLoops loops;
  testing::run([&]() -> Task<> {
    seen.user_code = co_await to_thread([] { return testing::blocks_stop_signals(); });
    seen.library = co_await to_thread([] { return testing::blocks_stop_signals(); }, Blocking::library);
    // Inside a running loop both run on a one-off worker thread.
    seen.one_off = run_blocking(stop_signals_blocked_here());
    seen.kept_loop = loops.run(stop_signals_blocked_here());
  }());
  start_thread([&] { seen.started = testing::blocks_stop_signals(); }).join();
  EXPECT_TRUE(seen.user_code);
  EXPECT_TRUE(seen.library);
  EXPECT_TRUE(seen.one_off);
  EXPECT_TRUE(seen.kept_loop);
  EXPECT_TRUE(seen.started);
  // The starting thread's own mask is as it was.
  EXPECT_FALSE(testing::blocks_stop_signals());
}

}  // namespace
}  // namespace host
