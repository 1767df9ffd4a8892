/*
 * Checks locks, events and run_on(), first on one loop, where short sleeps bring the tasks into a
 * known order, then across loops on several threads. The concurrent cases repeat a small exchange
 * hundreds or thousands of times and compare counters at the end, so that a lost wake-up or a
 * double grant shows as a wrong total or a timeout. Coroutines that use local variables by
 * reference are waited for before those variables are read.
 */
#include "host/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/loop_threads.hpp"
#include "host/testing/run_task.hpp"

namespace host {
namespace {

using host::testing::run;

TEST(AsyncLock, GrantsInArrivalOrder) {
  std::vector<int> order;
  run([&]() -> Task<> {
    AsyncLock lock;
    co_await lock.lock();
    std::vector<TaskHandle<>> waiters;
    auto waiter = [&](int id) -> Task<> {
      auto guard = co_await lock.scoped_lock();
      order.push_back(id);
      // Suspends with the guard held, so the next waiter can only get the lock through the
      // hand-over in unlock().
      co_await sleep(0.001);
    };
    for (int id = 0; id < 5; ++id) {
      waiters.push_back(create_task(waiter(id)));
      co_await sleep(0.001);  // let each one queue up before the next
    }
    EXPECT_FALSE(lock.try_lock());
    // Hands the lock to waiter 0 without ever marking it free; each guard's destructor then passes
    // it on, 1, 2, 3, 4, and the last one finds the queue empty and clears the flag.
    lock.unlock();
    for (auto& w : waiters) co_await w.result();
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncLock, CancelledWaiterLeavesTheQueue) {
  run([]() -> Task<> {
    AsyncLock lock;
    co_await lock.lock();
    std::vector<std::string> got;
    auto waiter = [&](std::string name) -> Task<> {
      co_await lock.lock();
      got.push_back(name);
      lock.unlock();
    };
    auto first = create_task(waiter("first"));
    auto second = create_task(waiter("second"));
    // Both tasks must be queued before the cancellation: a task cancelled before its first turn
    // ends without running its body, and the queue would not be tested.
    co_await sleep(0.005);
    first.cancel();
    EXPECT_THROW(co_await first.result(), CancelledError);
    // The node of `first` has fired already, so waking it fails and unlock() goes on to `second`.
    lock.unlock();
    co_await second.result();
    EXPECT_EQ(got, (std::vector<std::string>{"second"}));
    EXPECT_FALSE(lock.locked());
  }());
}

TEST(AsyncEvent, WakesAllWaitersAndStaysSetUntilCleared) {
  run([]() -> Task<> {
    AsyncEvent event;
    int woken = 0;
    auto waiter = [&]() -> Task<> {
      co_await event.wait();
      ++woken;
    };
    auto a = create_task(waiter());
    auto b = create_task(waiter());
    co_await sleep(0.005);
    EXPECT_EQ(woken, 0);
    event.set();
    co_await a.result();
    co_await b.result();
    EXPECT_EQ(woken, 2);
    co_await event.wait();  // already set: no wait
    event.clear();
    EXPECT_FALSE(event.is_set());
    // With the flag cleared, nothing but the timeout can end this wait; wait_for() cancels the
    // inner wait and awaits its end before it throws.
    EXPECT_THROW(co_await wait_for(event.wait(), 0.01), TimeoutError);
  }());
}

using Loops = host::testing::LoopThreads;

TEST(AsyncLockConcurrency, ExcludesTasksOnDifferentLoops) {
  constexpr int kLoops = 4;
  constexpr int kRounds = 2000;
  AsyncLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by `lock` only
  auto worker = [&]() -> Task<> {
    for (int round = 0; round < kRounds; ++round) {
      auto guard = co_await lock.scoped_lock();
      // fetch_add returns the count before the addition, so anything but 0 means another worker is
      // between its lock and unlock.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      ++counter;
      // True for rounds 0, 16, 32 and so on, 125 of each worker's 2000.
      if (round % 16 == 0) co_await sleep(0);  // hold it across a suspension now and then
      inside.fetch_sub(1);
    }
  };
  {
    // The checks after this block count on the workers having finished by the time `loops` is
    // destroyed.
    Loops loops(kLoops);
    for (int i = 0; i < kLoops; ++i) create_task(loops.at(i), worker());
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kLoops * kRounds);
  EXPECT_FALSE(lock.locked());
}

// A free function with its arguments by value: they are kept in the coroutine's own frame, so the
// event lives as long as the last task that uses it.
Task<> wait_and_count(std::shared_ptr<AsyncEvent> event, std::atomic<int>* woken) {
  co_await event->wait();
  woken->fetch_add(1);
}

Task<> set_event(std::shared_ptr<AsyncEvent> event) {
  event->set();
  co_return;
}

TEST(AsyncEventConcurrency, SetOnOneLoopWakesWaitersOnOthers) {
  constexpr int kRounds = 500;
  Loops loops(3);
  std::atomic<int> woken{0};
  for (int round = 0; round < kRounds; ++round) {
    auto event = std::make_shared<AsyncEvent>();
    auto a = create_task(loops.at(0), wait_and_count(event, &woken));
    auto b = create_task(loops.at(1), wait_and_count(event, &woken));
    // This handle is dropped, which does not cancel the task. Its own reference keeps the event
    // alive if set() is still running when both waiters have finished.
    create_task(loops.at(2), set_event(event));
    // Joined through run_on so that each handle is awaited on its own loop.
    run_blocking(wait_for(run_on(loops.at(0), a.result()), 5.0));
    // The limit of five seconds turns a lost wake-up into a TimeoutError instead of an endless
    // wait.
    run_blocking(wait_for(run_on(loops.at(1), b.result()), 5.0));
  }
  EXPECT_EQ(woken.load(), 2 * kRounds);
}

// A loop woken from another thread may run the woken work, finish and be destroyed at once; the
// waking thread must be done with the loop by then (ThreadSanitizer sees the race if it is not).
TEST(LoopTeardownConcurrency, ALoopEndingRightAfterAWakeFromAnotherThread) {
  constexpr int kRounds = 300;
  Loops loops(1);
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each call runs a fresh loop on this thread, which is woken from the thread of `loops` and
    // destroyed as soon as the result is there.
    run_blocking(run_on(loops.at(0), [&answered]() -> Task<> {
      ++answered;  // the caller waits, so nothing else touches it meanwhile
      co_return;
    }()));
    // The same teardown with a pool worker as the waking thread, which goes through ThreadWait
    // instead of WaitNode.
    answered += run_blocking(to_thread([] { return 1; }));
  }
  EXPECT_EQ(answered, 2 * kRounds);
}

TEST(RunOnConcurrency, RunsOnTheTargetLoopAndCarriesOutcomeAndCancellation) {
  Loops loops(1);
  const std::thread::id target = loops.thread_of(0);
  run([&]() -> Task<> {
    std::thread::id ran_on;
    co_await run_on(loops.at(0), [&]() -> Task<> {
      ran_on = std::this_thread::get_id();
      co_return;
    }());
    EXPECT_EQ(ran_on, target);

    // The sleep makes the error arise after a suspension, so it travels through the task's state
    // rather than out of its first step.
    EXPECT_THROW(co_await run_on(loops.at(0), []() -> Task<> {
      co_await sleep(0);
      throw ValueError("boom");
    }()),
                 ValueError);

    // Cancelling the caller cancels the task there and waits for its clean-up.
    std::atomic<bool> cleaned{false};
    // A named closure, because the coroutine uses its captures for as long as it runs, beyond the
    // statement that creates the task.
    auto long_sleep = [&]() -> Task<> {
      try {
        co_await sleep(30);
      } catch (const CancelledError&) {
        cleaned = true;
        throw;
      }
    };
    auto waiting = create_task(run_on(loops.at(0), long_sleep()));
    // Gives the task time to reach its sleep; cancelled before it started, it would never enter
    // the try block and `cleaned` would stay false.
    co_await sleep(0.01);
    waiting.cancel();
    EXPECT_THROW(co_await waiting.result(), CancelledError);
    EXPECT_TRUE(cleaned.load());
  }());
}

}  // namespace
}  // namespace host
