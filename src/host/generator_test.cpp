/*
 * Runs generators on a loop and checks, mostly through a shared log or list, how far the body had
 * got at each point. The log is declared outside the coroutines because their frames write to it
 * while being destroyed. Short sleeps give the loop a turn where work may be queued, either to
 * expose a body that runs too early or to let a dropped generator finish its clean-up. The
 * shutdown test builds its own io_context instead of calling run(), since it has to destroy the
 * loop while coroutines are still suspended.
 */
#include "host/generator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/context.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "host/testing/run_task.hpp"

namespace host {
namespace {

using Log = std::vector<std::string>;

using host::testing::run;

// Writes its text on destruction, so the log shows when the frame holding it was unwound or freed.
struct Noted {
  Log* log;
  std::string text;
  ~Noted() { log->push_back(text); }
};

// The body keeps a reference to `log`, which must therefore outlive the generator and also the
// clean-up queued after a drop.
AsyncGenerator<int> logged_counter(Log& log, int n) {
  return make_generator<int>([&log, n](Yield<int> yield) -> Task<> {
    log.push_back("start");
    Noted raii{&log, "raii"};
    try {
      for (int i = 1; i <= n; ++i) {
        log.push_back("yield " + std::to_string(i));
        co_await yield(i);
        log.push_back("resumed " + std::to_string(i));
      }
    } catch (const GeneratorExit&) {
      log.push_back("GeneratorExit");
      // Without the rethrow the body would carry on after the handler and log "end" as if it had
      // run to completion.
      throw;
    }
    log.push_back("end");
  });
}

TEST(AsyncGenerator, RunsNoBodyCodeAheadOfTheConsumer) {
  Log log;
  run([&]() -> Task<> {
    auto gen = logged_counter(log, 2);
    co_await sleep(0);
    EXPECT_TRUE(log.empty());

    auto a = co_await gen.next();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(log, (Log{"start", "yield 1"}));
    co_await sleep(0.01);
    EXPECT_EQ(log.size(), 2u) << "the body went past its yield before the next next()";

    EXPECT_EQ(co_await gen.next(), 2);
    // This call resumes the body, which leaves its loop and ends. The next one finds the phase
    // finished and returns without touching the body.
    EXPECT_EQ(co_await gen.next(), std::nullopt);
    EXPECT_EQ(co_await gen.next(), std::nullopt);
    EXPECT_TRUE(gen.finished());
  }());
  EXPECT_EQ(log, (Log{"start", "yield 1", "resumed 1", "yield 2", "resumed 2", "end", "raii"}));
}

TEST(AsyncGenerator, ClosingOrDroppingASuspendedBodyRunsItsCleanUp) {
  struct Case {
    const char* name;
    bool close;
  };
  for (const Case& c : {Case{"close", true}, Case{"drop", false}}) {
    SCOPED_TRACE(c.name);
    Log log;
    run([&]() -> Task<> {
      {
        auto gen = logged_counter(log, 3);
        EXPECT_EQ(co_await gen.next(), 1);
        if (c.close) {
          co_await gen.close();
          // close() returns once the clean-up has run.
          EXPECT_EQ(log.back(), "raii");
          EXPECT_TRUE(gen.finished());
          EXPECT_EQ(co_await gen.next(), std::nullopt);
        }
      }
      // In the drop case the handle died at the brace above, which only queued GeneratorExit; the
      // loop needs this turn before the log is complete.
      co_await sleep(0.01);
    }());
    EXPECT_EQ(log, (Log{"start", "yield 1", "GeneratorExit", "raii"}));
  }
}

TEST(AsyncGenerator, ClosingOrDroppingAnUnstartedGeneratorRunsNothing) {
  Log log;
  run([&]() -> Task<> {
    auto closed = logged_counter(log, 1);
    // Closing a fresh generator discards the unstarted body, so not even "start" or "raii" is
    // logged.
    co_await closed.close();
    EXPECT_EQ(co_await closed.next(), std::nullopt);
    { auto dropped = logged_counter(log, 1); }
    co_await sleep(0);
  }());
  EXPECT_TRUE(log.empty());
}

TEST(AsyncGenerator, BodyThatIgnoresGeneratorExitFailsClose) {
  run([]() -> Task<> {
    // Swallowing the exit leads straight to another yield. body_yield() sees closing_ set, ends
    // the generator there and hands RuntimeError to the waiting close().
    auto gen = make_generator<int>([](Yield<int> yield) -> Task<> {
      for (;;) {
        try {
          co_await yield(1);
        } catch (const GeneratorExit&) {
        }
      }
    });
    EXPECT_EQ(co_await gen.next(), 1);
    EXPECT_THROW(co_await gen.close(), RuntimeError);
    EXPECT_EQ(co_await gen.next(), std::nullopt);
  }());
}

TEST(AsyncGenerator, BodyExceptionReachesNextOnce) {
  run([]() -> Task<> {
    auto gen = make_generator<std::string>([](Yield<std::string> yield) -> Task<> {
      co_await yield("a");
      // Makes the body fail after a trip through the loop, not directly within the consumer's
      // call.
      co_await sleep(0);
      throw ValueError("bad chunk");
    });
    EXPECT_EQ(co_await gen.next(), "a");
    try {
      co_await gen.next();
      ADD_FAILURE() << "no exception";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "bad chunk");
    }
    EXPECT_EQ(co_await gen.next(), std::nullopt);
  }());
}

// Bodies that fail before their first suspension, one after the other and one read through
// another generator: the consumer may drop each generator as soon as its error arrives, while the
// body's own task is still unwinding.
TEST(AsyncGenerator, BodiesFailingAtOnceCanBeDroppedRightAway) {
  run([]() -> Task<> {
    auto failing = [] {
      return make_generator<int>([](Yield<int>) -> Task<> {
        throw ValueError("at once");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen
        // while make_generator() calls the body, before any next().
        co_return;
      });
    };
    for (int round = 0; round < 3; ++round) {
      int errors = 0;
      for (int i = 0; i < 2; ++i) {
        auto gen = failing();
        try {
          co_await gen.next();
        } catch (const ValueError&) {
          ++errors;
        }
      }
      EXPECT_EQ(errors, 2);
      auto outer = make_generator<int>([&failing](Yield<int> yield) -> Task<> {
        auto inner = failing();
        bool failed = false;
        try {
          while (auto item = co_await inner.next()) co_await yield(*item);
        } catch (const ValueError&) {
          failed = true;
        }
        // co_await is not allowed inside a catch handler, so the failure is only noted there and
        // the yield happens here.
        if (failed) co_await yield(-1);
      });
      EXPECT_EQ(co_await outer.next(), std::optional<int>(-1));
      EXPECT_EQ(co_await outer.next(), std::nullopt);
    }
  }());
}

TEST(AsyncGenerator, CancellingTheConsumerCancelsTheBody) {
  Log log;
  run([&]() -> Task<> {
    auto consume = [&]() -> Task<int> {
      auto gen = make_generator<int>([&](Yield<int> yield) -> Task<> {
        co_await yield(1);
        try {
          co_await sleep(30);
        } catch (const CancelledError&) {
          log.push_back("body cancelled");
          throw;
        }
        co_await yield(2);
      });
      int sum = 0;
      while (auto v = co_await gen.next()) sum += *v;
      co_return sum;
    };
    auto consumer = create_task(consume());
    // Long enough for the consumer to take item 1 and wait in next() while the body sits in its
    // long sleep. The cancel then travels through the generator's signal to the body, whose
    // CancelledError comes back out of next().
    co_await sleep(0.02);
    EXPECT_TRUE(consumer.cancel());
    EXPECT_THROW(co_await consumer.result(), CancelledError);
    EXPECT_TRUE(consumer.cancelled());
  }());
  EXPECT_EQ(log, (Log{"body cancelled"}));
}

inline ContextVar<std::string> who{"who"};

TEST(AsyncGenerator, BodyRunsInTheCreatorsContext) {
  std::vector<std::string> seen;
  run([&]() -> Task<> {
    who.set("creator");
    auto gen = make_generator<int>([&](Yield<int> yield) -> Task<> {
      seen.push_back(who.get());
      co_await yield(1);
      co_await sleep(0);
      seen.push_back(who.get());
      who.set("body");
    });
    auto consume = [&]() -> Task<> {
      // Set in the consumer's own task; the body must go on seeing the creator's value.
      who.set("consumer");
      while (co_await gen.next()) seen.push_back(who.get());
      seen.push_back(who.get());
    };
    auto consumer = create_task(consume());
    co_await consumer.result();
    // The body shares the creator's context, so its set() is visible here.
    EXPECT_EQ(who.get(), "body");
  }());
  // In order: the body's start, the consumer after item 1, the body after its sleep, the consumer
  // after the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"creator", "consumer", "creator", "consumer"}));
}

AsyncGenerator<int> numbers(int n) {
  return make_generator<int>([n](Yield<int> yield) -> Task<> {
    for (int i = 0; i < n; ++i) {
      // Now and then the body comes back from the loop's queue instead of straight from next(),
      // which mixes both kinds of hand-off.
      if (i % 1000 == 0) co_await sleep(0);
      co_await yield(i);
    }
  });
}

TEST(AsyncGenerator, LongStreamsNeitherNestNorStall) {
  // Direct and queued hand-offs mixed, alone and through a chain of generators; a hand-off that
  // nested would exhaust the stack here.
  constexpr int kItems = 100000;
  for (int depth : {0, 3}) {
    SCOPED_TRACE(depth);
    long long sum = run([](int depth) -> Task<long long> {
      auto gen = numbers(kItems);
      for (int i = 0; i < depth; ++i) {
        // The capture empties `gen` before the assignment releases it, so the source is not
        // dropped. `mutable` lets the body move the captured source out, as AsyncGenerator cannot
        // be copied.
        gen = make_generator<int>([inner = std::move(gen)](Yield<int> yield) mutable -> Task<> {
          co_await yield.from(std::move(inner));
        });
      }
      long long total = 0;
      int count = 0;
      while (auto v = co_await gen.next()) {
        total += *v;
        if (++count % 1500 == 0) co_await sleep(0);
      }
      co_return total;
    }(depth), 60.0);
    // The sum of 0 to 99999 is 4999950000, too large for a 32-bit int, hence the cast before
    // multiplying.
    EXPECT_EQ(sum, static_cast<long long>(kItems) * (kItems - 1) / 2);
  }
}

TEST(AsyncGenerator, YieldFromForwardsItemsAndClosesTheSource) {
  Log log;
  run([&]() -> Task<> {
    auto outer = make_generator<int>([&](Yield<int> yield) -> Task<> {
      co_await yield(0);
      co_await yield.from(logged_counter(log, 5));
    });
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(*co_await outer.next());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    // GeneratorExit is thrown at the yield inside from(). Unwinding destroys the source generator
    // there, and that drop queues the inner body's clean-up, which the sleep below lets run.
    co_await outer.close();
    co_await sleep(0.01);
  }());
  EXPECT_EQ(log.back(), "raii");
  EXPECT_NE(std::find(log.begin(), log.end(), "GeneratorExit"), log.end());
}

TEST(AsyncGenerator, ConcurrentNextIsRefused) {
  run([]() -> Task<> {
    AsyncEvent go;
    auto gen = make_generator<int>([&go](Yield<int> yield) -> Task<> {
      co_await go.wait();
      co_await yield(1);
    });
    auto first = create_task(gen.next());
    // Lets the first next() start the body, which then waits on `go` with the phase still running.
    // The second call must throw rather than replace the waiting consumer.
    co_await sleep(0.01);
    EXPECT_THROW(co_await gen.next(), RuntimeError);
    go.set();
    EXPECT_EQ(co_await first.result(), 1);
  }());
}

TEST(AsyncGenerator, SuspendedGeneratorIsFreedWhenItsLoopShutsDown) {
  // Consumer and body are both left suspended when the loop goes away: nothing may leak or crash.
  Log log;
  {
    // Destroyed at the end of this block with the frames still parked on it, so their destructors
    // have written to the log before it is checked.
    boost::asio::io_context io;
    int stuck_count = 0;
    auto suspended_at_yield = [&]() -> Task<> {
      auto gen = logged_counter(log, 3);
      co_await gen.next();
      ++stuck_count;
      co_await sleep(1000);
    };
    // The opposite case: here the consumer waits in next() while the body is stuck in a sleep of
    // its own.
    auto waiting_in_next = [&]() -> Task<> {
      auto gen = make_generator<int>([&](Yield<int>) -> Task<> {
        Noted raii{&log, "stuck body freed"};
        ++stuck_count;
        co_await sleep(1000);
      });
      co_await gen.next();
    };
    auto consumer = create_task(io.get_executor(), suspended_at_yield());
    auto stuck = create_task(io.get_executor(), waiting_in_next());
    // Bounds the polling, so a body that never gets going fails the assertion below instead of
    // hanging the test.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stuck_count < 2 && std::chrono::steady_clock::now() < give_up)
      io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stuck_count, 2);
    EXPECT_FALSE(consumer.done());
    EXPECT_FALSE(stuck.done());
  }
  EXPECT_NE(std::find(log.begin(), log.end(), "raii"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "stuck body freed"), log.end());
}

TEST(AsCompleted, YieldsHandlesInFinishingOrder) {
  run([]() -> Task<> {
    std::vector<TaskHandle<int>> handles;
    for (int delay : {30, 10, 20}) {
      // The delay is a parameter, which the coroutine copies into its frame. A capture would
      // dangle, because the lambda object is gone after this statement while the task still runs.
      handles.push_back(create_task([](int d) -> Task<int> {
        co_await sleep(d / 1000.0);
        co_return d;
      }(delay)));
    }
    std::vector<int> order;
    auto finished = as_completed(handles);
    while (auto h = co_await finished.next()) {
      EXPECT_TRUE(h->done());
      order.push_back(co_await h->result());
    }
    // Created with delays 30, 10 and 20, the handles come out by index as 1, 2, 0.
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  }());
}

}  // namespace
}  // namespace host
