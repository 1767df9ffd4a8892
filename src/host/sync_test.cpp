#include "host/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

template <class T>
T run(Task<T> task) {
  return run_blocking(wait_for(std::move(task), 5.0));
}

TEST(AsyncLock, GrantsInArrivalOrder) {
  std::vector<int> order;
  run([&]() -> Task<> {
    AsyncLock lock;
    co_await lock.lock();
    std::vector<TaskHandle<>> waiters;
    auto waiter = [&](int id) -> Task<> {
      auto guard = co_await lock.scoped_lock();
      order.push_back(id);
      co_await sleep(0.001);
    };
    for (int id = 0; id < 5; ++id) {
      waiters.push_back(create_task(waiter(id)));
      co_await sleep(0.001);  // let each one queue up before the next
    }
    EXPECT_FALSE(lock.try_lock());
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
    co_await sleep(0.005);
    first.cancel();
    EXPECT_THROW(co_await first.result(), CancelledError);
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
    EXPECT_THROW(co_await wait_for(event.wait(), 0.01), TimeoutError);
  }());
}

}  // namespace
}  // namespace host
