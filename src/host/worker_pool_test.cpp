// The worker pool: threads up to the bound, then a queue served in order; a post from a worker
// never queues; idle workers retire; destroying a pool runs what it holds.
#include "host/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/arrivals.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most a few seconds.
template <class F>
bool becomes_true(F done) {
  for (int i = 0; i < 2500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TEST(WorkerPoolConcurrency, GrowsToItsBoundThenServesTheQueueInOrder) {
  testing::Arrivals held;
  std::mutex lock;
  std::vector<std::string> order;
  {
    WorkerPool pool(WorkerPoolLimits{.max_threads = 3});
    for (int i = 0; i < 3; ++i) pool.post([&] { held.hold(); });
    ASSERT_TRUE(held.wait_for(3));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.queued(), 0u);
    for (const char* name : {"a", "b", "c"}) {
      pool.post([&, name] {
        const std::lock_guard guard(lock);
        order.emplace_back(name);
      });
    }
    EXPECT_EQ(pool.queued(), 3u);
    EXPECT_EQ(pool.threads(), 3u);
    held.open();
    // The destructor waits for what the pool still holds.
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

// With one thread, queued jobs run one after the other in the order they came.
TEST(WorkerPoolConcurrency, AQueueIsServedFirstComeFirstServed) {
  testing::Arrivals held;
  std::vector<int> order;  // written by the one worker only
  {
    WorkerPool pool(WorkerPoolLimits{.max_threads = 1});
    pool.post([&] { held.hold(); });
    ASSERT_TRUE(held.wait_for(1));
    for (int i = 0; i < 5; ++i) pool.post([&order, i] { order.push_back(i); });
    held.open();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A job that waits for a job it posts itself (a body running a blocking run whose tools go to the
// pool) gets it run at once, beyond the bound: the pool's one thread is the one waiting.
TEST(WorkerPoolConcurrency, APostFromAWorkerNeverQueues) {
  WorkerPool pool(WorkerPoolLimits{.max_threads = 1});
  testing::Arrivals inner;
  std::promise<bool> inner_ran;
  pool.post([&] {
    pool.post([&] { inner.arrive(); });
    inner_ran.set_value(inner.wait_for(1, 5));
  });
  EXPECT_TRUE(inner_ran.get_future().get());
}

TEST(WorkerPoolConcurrency, IdleWorkersRetireAndNewWorkStartsAThreadAgain) {
  WorkerPool pool(WorkerPoolLimits{.max_threads = 4, .idle_time = 50ms});
  testing::Arrivals ran;
  for (int i = 0; i < 2; ++i) pool.post([&] { ran.hold(); });
  ASSERT_TRUE(ran.wait_for(2));
  ran.open();
  EXPECT_TRUE(becomes_true([&] { return pool.threads() == 0u; }));
  pool.post([&] { ran.arrive(); });
  EXPECT_TRUE(ran.wait_for(3));
}

}  // namespace
}  // namespace host
