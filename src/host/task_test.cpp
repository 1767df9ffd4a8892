#include "host/task.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/context.hpp"
#include "host/sync.hpp"
#include "host/testing/arrivals.hpp"
#include "host/testing/destroyed.hpp"
#include "host/testing/run_task.hpp"
#include "host/testing/small_pool.hpp"
#include "host/testing/signal_masks.hpp"

namespace host {
namespace {

using Log = std::vector<std::string>;

using host::testing::run;

Task<int> value_after(double seconds, int value) {
  co_await sleep(seconds);
  co_return value;
}

Task<int> fail_after(double seconds, std::string message) {
  co_await sleep(seconds);
  throw ValueError(message);
}

// Sleeps until cancelled; notes the cancellation and ends cancelled.
Task<int> sleep_until_cancelled(Log& log, std::string name) {
  try {
    co_await sleep(30);
  } catch (const CancelledError&) {
    log.push_back(name + " cancelled");
    throw;
  }
  co_return 0;
}

TEST(Task, CreateTaskStartsLaterAndEveryWaiterGetsTheResult) {
  run([]() -> Task<> {
    bool started = false;
    auto body = [&]() -> Task<std::string> {
      started = true;
      co_await sleep(0.01);
      co_return "done";
    };
    TaskHandle<std::string> h = create_task(body());
    EXPECT_FALSE(started) << "create_task ran the task inline";
    auto waiter = [&]() -> Task<std::string> { co_return co_await h.result(); };
    auto other = create_task(waiter());
    EXPECT_EQ(co_await h.result(), "done");
    EXPECT_EQ(co_await other.result(), "done");
    EXPECT_TRUE(h.done());
    EXPECT_FALSE(h.cancelled());
    EXPECT_EQ(co_await h.result(), "done");
  }());
}

TEST(Task, ErrorsReachEveryWaiter) {
  run([]() -> Task<> {
    auto h = create_task(fail_after(0, "boom"));
    for (int i = 0; i < 2; ++i) EXPECT_THROW(co_await h.result(), ValueError);
    EXPECT_TRUE(h.done());
    EXPECT_NE(h.exception(), nullptr);
  }());
}

TEST(Task, CancellationIsNotAStdException) {
  Log log;
  run([&]() -> Task<> {
    auto body = [&]() -> Task<int> {
      try {
        co_await sleep(30);
      } catch (const std::exception&) {
        log.push_back("swallowed by std::exception handler");
      }
      co_return 1;
    };
    auto h = create_task(body());
    co_await sleep(0.01);
    EXPECT_TRUE(h.cancel());
    EXPECT_THROW(co_await h.result(), CancelledError);
    EXPECT_TRUE(h.cancelled());
    EXPECT_FALSE(h.cancel()) << "cancel() of a finished task";
  }());
  EXPECT_TRUE(log.empty());
}

TEST(Task, CancellationIsDeliveredOnceSoCleanUpMayAwait) {
  run([]() -> Task<> {
    auto body = []() -> Task<int> {
      bool cancelled = false;
      try {
        co_await sleep(30);
      } catch (const CancelledError&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      co_await sleep(0.001);  // clean-up that awaits
      co_return 7;
    };
    auto h = create_task(body());
    co_await sleep(0.01);
    h.cancel();
    // The task swallowed the cancellation, so it ends with its value.
    EXPECT_EQ(co_await h.result(), 7);
    EXPECT_FALSE(h.cancelled());
  }());
}

TEST(Task, CancelBeforeStartRunsNothing) {
  run([]() -> Task<> {
    bool ran = false;
    auto body = [&]() -> Task<> {
      ran = true;
      co_return;
    };
    auto h = create_task(body());
    EXPECT_TRUE(h.cancel());
    EXPECT_THROW(co_await h.result(), CancelledError);
    EXPECT_FALSE(ran);
  }());
}

TEST(Task, CancellingAWaiterCancelsTheAwaitedTask) {
  Log log;
  run([&]() -> Task<> {
    auto inner = create_task(sleep_until_cancelled(log, "inner"));
    auto waiter = [&]() -> Task<int> { co_return co_await inner.result(); };
    auto outer = create_task(waiter());
    co_await sleep(0.01);
    outer.cancel();
    EXPECT_THROW(co_await outer.result(), CancelledError);
    EXPECT_TRUE(inner.cancelled());
  }());
  EXPECT_EQ(log, (Log{"inner cancelled"}));
}

TEST(Gather, ResultsComeInTaskOrder) {
  auto results = run([]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(0.03, 1));
    tasks.push_back(value_after(0.01, 2));
    tasks.push_back(value_after(0.02, 3));
    co_return co_await gather(std::move(tasks));
  }());
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(run(gather(std::vector<Task<int>>{})).empty());
}

TEST(Gather, FirstErrorCancelsTheOthersAndPropagates) {
  Log log;
  run([&]() -> Task<> {
    std::vector<Task<int>> tasks;
    tasks.push_back(sleep_until_cancelled(log, "slow"));
    tasks.push_back(fail_after(0.01, "first"));
    tasks.push_back(fail_after(0.02, "second"));
    try {
      co_await gather(std::move(tasks));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    // The others were cancelled and awaited before gather returned.
    EXPECT_EQ(log, (Log{"slow cancelled"}));
  }());
}

TEST(Gather, CancellingTheCallerCancelsEveryChild) {
  Log log;
  run([&]() -> Task<> {
    auto body = [&]() -> Task<> {
      std::vector<Task<>> tasks;
      for (const char* name : {"a", "b"}) {
        tasks.push_back([](Log& log, std::string name) -> Task<> {
          co_await sleep_until_cancelled(log, name);
        }(log, name));
      }
      co_await gather(std::move(tasks));
    };
    auto h = create_task(body());
    co_await sleep(0.01);
    h.cancel();
    EXPECT_THROW(co_await h.result(), CancelledError);
  }());
  EXPECT_EQ(log, (Log{"a cancelled", "b cancelled"}));
}

TEST(WaitFor, TimeoutCancelsAndAwaitsTheInnerOperation) {
  Log log;
  run([&]() -> Task<> {
    EXPECT_THROW(co_await wait_for(sleep_until_cancelled(log, "inner"), 0.01), TimeoutError);
    EXPECT_EQ(log, (Log{"inner cancelled"}));
    EXPECT_EQ(co_await wait_for(value_after(0, 5), 1.0), 5);
    EXPECT_THROW(co_await wait_for(fail_after(0, "x"), 1.0), ValueError);
  }());
}

// The error says after how long it timed out and, when the caller names it, what it waited for.
TEST(WaitFor, TheTimeoutSaysHowLongItWaitedAndForWhat) {
  Log log;
  run([&]() -> Task<> {
    for (const auto& [what, message] : {std::pair<std::string, std::string>{"", "Timed out after 0.01 s"},
                                        {"the answer", "Timed out after 0.01 s waiting for the answer"}}) {
      std::string error;
      try {
        if (what.empty())
          co_await wait_for(sleep_until_cancelled(log, "a"), 0.01);
        else
          co_await wait_for(sleep_until_cancelled(log, "b"), 0.01, what);
      } catch (const TimeoutError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, message);
    }
  }());
}

TEST(WaitFor, InnerOperationRunsInTheCallersContext) {
  static ContextVar<int> var{"wait_for_var", 0};
  run([]() -> Task<> {
    co_await wait_for(
        []() -> Task<> {
          var.set(3);
          co_return;
        }(),
        1.0);
    EXPECT_EQ(var.get(), 3);
  }());
}

TEST(Shield, CancellingTheCallerLeavesTheInnerTaskRunning) {
  run([]() -> Task<> {
    auto release = std::make_shared<AsyncEvent>();
    auto done = std::make_shared<bool>(false);
    auto inner = [](std::shared_ptr<AsyncEvent> release, std::shared_ptr<bool> done) -> Task<int> {
      co_await release->wait();
      *done = true;
      co_return 1;
    };
    auto outer_body = [&]() -> Task<int> { co_return co_await shield(inner(release, done)); };
    auto outer = create_task(outer_body());
    co_await sleep(0.01);
    outer.cancel();
    EXPECT_THROW(co_await outer.result(), CancelledError);
    release->set();
    co_await sleep(0.01);
    EXPECT_TRUE(*done);
  }());
}

TEST(ToThread, RunsOnAnotherThreadWithTheCallersContext) {
  static ContextVar<int> var{"to_thread_var"};
  run([]() -> Task<> {
    var.set(11);
    auto loop_thread = std::this_thread::get_id();
    auto [thread, value] = co_await to_thread([] { return std::pair(std::this_thread::get_id(), var.get()); });
    EXPECT_NE(thread, loop_thread);
    EXPECT_EQ(value, 11);
    EXPECT_THROW(co_await to_thread([]() -> int { throw KeyError("k"); }), KeyError);
    co_await to_thread([] {});
  }());
}

// A loop destroyed while a body it waits for still runs: the waiting coroutine goes with the
// loop's other work, and the body's end, later, finds nothing to resume.
TEST(ToThread, ALoopDestroyedWhileABodyRunsDropsTheCoroutineWaitingForIt) {
  testing::Arrivals body;
  std::promise<void> body_gone;  // the body's callable destroyed: its worker is done with the wait
  std::atomic<bool> waiter_gone{false};
  auto waiter = [&]() -> Task<> {
    testing::MarksWhenDestroyed frame{&waiter_gone};
    auto sentinel = std::make_shared<testing::SetsWhenDestroyed>(&body_gone);
    auto held = [&body, sentinel] { body.hold(); };
    co_await to_thread(std::move(held));
  };
  {
    boost::asio::io_context loop;
    co_spawn_detached(loop.get_executor(), waiter());
    loop.poll();
    ASSERT_TRUE(body.wait_for(1, 10));
  }
  EXPECT_TRUE(waiter_gone);
  body.open();
  EXPECT_EQ(body_gone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A run cancelled at a stop leaves its blocking call (a memory-service call, a delegated run) to
// go on until that call's own time-out; the process's exit must not wait for it.
TEST(ToThread, ExitDoesNotWaitForACallStillBlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int never_written[2];
        if (::pipe(never_written) != 0) std::_Exit(2);
        std::promise<void> started;
        std::future<void> running = started.get_future();
        run([&]() -> Task<> {
          auto call = create_task(to_thread([&] {
            started.set_value();
            char byte = 0;
            (void)!::read(never_written[0], &byte, 1);
          }));
          co_await to_thread([&] { running.wait(); });
          call.cancel();
          try {
            co_await call.result();
          } catch (const CancelledError&) {
          }
        }());
        // An exit that waits for the call is ended by the alarm instead.
        ::alarm(10);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether `n` have arrived within a few seconds; the loop turns meanwhile.
Task<bool> arrived(const testing::Arrivals& arrivals, std::size_t n) {
  for (int turn = 0; turn < 2500 && arrivals.count() < n; ++turn) co_await sleep(0.002);
  co_return arrivals.count() >= n;
}

// A body that runs a blocking run of its own (an agent's `run` inside a tool) moves that run's
// blocking work to the pool as well and waits for it, on its own loop and on the one-off worker of
// a run_blocking inside that loop. With one body more than the pool has threads, each holding a
// thread until all of them have one, a pool that queued that work would never free again: the
// child process is ended by the alarm.
TEST(ToThreadConcurrency, BodiesWaitingForBlockingWorkOfTheirOwnNeverStallThePool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::exit_with_pool_of(4, 20, [](std::size_t pool) {
                testing::Arrivals started;
                auto body = [&] {
                  started.arrive();
                  started.wait_for(pool);
                  return run_blocking([]() -> Task<int> {
                    int here = co_await to_thread([] { return 1; });
                    co_return here + run_blocking(to_thread([] { return 2; }));
                  }());
                };
                const std::vector<int> results = run(
                    [&]() -> Task<std::vector<int>> {
                      std::vector<Task<int>> calls;
                      for (std::size_t i = 0; i <= pool; ++i) calls.push_back(to_thread(body));
                      co_return co_await gather(std::move(calls));
                    }(),
                    15);
                return results == std::vector<int>(pool + 1, 3);
              }),
              ::testing::ExitedWithCode(0), "");
}

// A body's callable whose destructor waits for work of the pool (an agent's clean-up, run where a
// tool body held the last reference): its worker is still busy, so that work gets another thread.
TEST(ToThreadConcurrency, ACallableDestroyedOnItsWorkerMayWaitForThePool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::exit_with_pool_of(4, 30, [](std::size_t) {
                bool all_answered = true;
                for (const bool destructor_posts : {false, true}) {
                  testing::Arrivals destroying;
                  testing::Arrivals second;
                  auto post_second = [&] { worker_pool(Blocking::user_code).post([&] { second.arrive(); }); };
                  run(
                      [&]() -> Task<> {
                        auto first = create_task(to_thread(testing::WaitsWhenDestroyed([&] {
                          destroying.arrive();
                          if (destructor_posts) post_second();
                          second.wait_for(1, 5);
                        })));
                        if (!co_await arrived(destroying, 1)) all_answered = false;
                        if (!destructor_posts) post_second();
                        if (!second.wait_for(1, 2)) all_answered = false;
                        co_await first.result();
                      }(),
                      15);
                }
                return all_answered;
              }),
              ::testing::ExitedWithCode(0), "");
}

// A thread started past the bound for a worker's own post (a body that runs an agent's blocking
// run) ends after that one job rather than taking queued bodies, whose own inner calls would start
// yet more threads: with every body nested, the pool stays within twice its bound.
TEST(ToThreadConcurrency, NestedBodiesKeepThePoolWithinTwiceItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::exit_with_pool_of(8, 60, [](std::size_t bound) {
                WorkerPool& pool = worker_pool(Blocking::user_code);
                std::atomic<std::size_t> most{0};
                auto inner = [&] {
                  const std::size_t now = pool.threads();
                  std::size_t seen = most.load();
                  while (now > seen && !most.compare_exchange_weak(seen, now)) {
                  }
                  return 1;
                };
                auto body = [&] { return run_blocking(to_thread(inner)); };
                const std::vector<int> results = run(
                    [&]() -> Task<std::vector<int>> {
                      std::vector<Task<int>> calls;
                      for (int i = 0; i < 100; ++i) calls.push_back(to_thread(body));
                      co_return co_await gather(std::move(calls));
                    }(),
                    50);
                if (most.load() > 2 * bound) std::fprintf(stderr, "%zu threads for a bound of %zu\n", most.load(), bound);
                return results == std::vector<int>(100, 1) && most.load() <= 2 * bound;
              }),
              ::testing::ExitedWithCode(0), "");
}

// User code that fills its pool to the bound never holds up the library's own short calls.
TEST(ToThreadConcurrency, LibraryCallsNeverQueueBehindUserCode) {
  WorkerPool& users = worker_pool(Blocking::user_code);
  const std::size_t bound = users.max_threads();
  users.set_max_threads(3);
  testing::Arrivals slow;
  run(
      [&]() -> Task<> {
        std::vector<Task<>> held;
        for (int i = 0; i < 4; ++i) held.push_back(to_thread([&] { slow.hold(); }));
        auto running = create_task(gather(std::move(held)));
        EXPECT_TRUE(co_await arrived(slow, 3));
        EXPECT_EQ(slow.count(), 3u);  // the fourth queues
        EXPECT_EQ(co_await wait_for(to_thread([] { return 5; }, Blocking::library), 3), 5);
        slow.open();
        co_await running.result();
      }(),
      30);
  users.set_max_threads(bound);
}

TEST(RunBlocking, InsideARunningLoopUsesAWorkerThread) {
  run([]() -> Task<> {
    auto loop_thread = std::this_thread::get_id();
    auto inner_thread = run_blocking([]() -> Task<std::thread::id> {
      co_await sleep(0);
      co_return std::this_thread::get_id();
    }());
    EXPECT_NE(inner_thread, loop_thread);
    EXPECT_THROW(run_blocking(fail_after(0, "inner")), ValueError);
    co_return;
  }());
}

TEST(RunBlocking, CancelsTasksTheMainTaskLeavesBehind) {
  Log log;
  auto start = std::chrono::steady_clock::now();
  int v = run_blocking([](Log& log) -> Task<int> {
    create_task(sleep_until_cancelled(log, "orphan"));
    co_await sleep(0.01);
    co_return 4;
  }(log));
  EXPECT_EQ(v, 4);
  EXPECT_EQ(log, (Log{"orphan cancelled"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Loop, CurrentExecutorNeedsARunningTask) {
  EXPECT_FALSE(in_running_loop());
  EXPECT_THROW(current_executor(), RuntimeError);
  run([]() -> Task<> {
    EXPECT_TRUE(in_running_loop());
    Executor ex = current_executor();
    EXPECT_EQ(detail::context_env_of(ex), nullptr) << "current_executor() leaks the task's context";
    co_return;
  }());
}

TEST(TranslateCancellation, RawAsioAbortBecomesCancelledError) {
  run([]() -> Task<> {
    auto body = []() -> Task<> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      co_await translate_cancellation(timer.async_wait(boost::asio::use_awaitable));
    };
    auto h = create_task(body());
    co_await sleep(0.01);
    h.cancel();
    EXPECT_THROW(co_await h.result(), CancelledError);
  }());
}

}  // namespace
}  // namespace host
