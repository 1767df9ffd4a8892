#include "host/context.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/task.hpp"
#include "host/testing/run_task.hpp"

namespace host {
namespace {

using host::testing::run;

TEST(ContextVar, ReadsValueThenDefaultThenFails) {
  ContextVar<int> with_default{"with_default", 5};
  ContextVar<std::string> without{"without"};
  Context fresh;
  fresh.run([&] {
    EXPECT_EQ(with_default.get(), 5);
    EXPECT_FALSE(with_default.has_value());
    EXPECT_EQ(without.get_if(), nullptr);
    EXPECT_EQ(without.get_optional(), std::nullopt);
    EXPECT_EQ(without.get("fallback"), "fallback");
    try {
      without.get();
      ADD_FAILURE() << "no LookupError";
    } catch (const LookupError& e) {
      EXPECT_STREQ(e.what(), "<ContextVar name='without'>");
    }

    ContextToken t1 = without.set("one");
    ContextToken t2 = without.set("two");
    EXPECT_EQ(without.get(), "two");
    EXPECT_EQ(*without.get_if(), "two");
    without.reset(t2);
    EXPECT_EQ(without.get(), "one");
    without.reset(t1);
    EXPECT_TRUE(t1.was_missing());
    EXPECT_FALSE(without.has_value());
  });
}

TEST(ContextVar, ResetRejectsForeignOrUsedTokens) {
  ContextVar<int> a{"a"};
  ContextVar<int> b{"b"};
  Context first;
  Context second;
  ContextToken token = first.run([&] { return a.set(1); });
  second.run([&] { EXPECT_THROW(a.reset(token), ValueError); });
  first.run([&] {
    EXPECT_THROW(b.reset(token), ValueError);
    a.reset(token);
    EXPECT_THROW(a.reset(token), RuntimeError);
    EXPECT_FALSE(a.has_value());
  });
}

TEST(Context, CopiesShareValuesButNotLaterSets) {
  ContextVar<std::shared_ptr<int>> shared{"shared"};
  Context original;
  original.run([&] { shared.set(std::make_shared<int>(1)); });
  Context copy = original;
  copy.run([&] {
    ++**shared.get_if();
    shared.set(std::make_shared<int>(100));
  });
  original.run([&] { EXPECT_EQ(*shared.get(), 2); });
  copy.run([&] { EXPECT_EQ(*shared.get(), 100); });
  EXPECT_EQ(copy.size(), 1u);
}

// Both the form an io_context's executor gets and the general one, and the work-tracking form
// Asio prefers while an operation is pending: each installs the context and unwraps to the loop.
TEST(ContextExecutor, InstallsItsContextAroundPostedWork) {
  ContextVar<int> var{"executor_var", 0};
  boost::asio::io_context io;
  Context ctx;
  ctx.run([&] { var.set(9); });
  auto env = detail::make_task_env(ctx, io.get_executor());
  const Executor plain = io.get_executor();
  std::vector<int> seen;
  {
    // (In a block: the work-tracking ones keep the loop from ending while they exist.)
    const Executor wrapped[] = {
        detail::context_executor(plain, env),
        ContextExecutor(plain, env),
        detail::context_executor(boost::asio::prefer(plain, boost::asio::execution::outstanding_work.tracked), env),
        boost::asio::prefer(detail::context_executor(plain, env), boost::asio::execution::outstanding_work.tracked),
    };
    for (const Executor& ex : wrapped) {
      EXPECT_EQ(detail::context_env_of(ex), env.get());
      EXPECT_EQ(detail::context_env_of(detail::context_inner(ex)), nullptr);
      EXPECT_TRUE(detail::context_inner(ex) == plain ||
                  detail::context_inner(ex) == Executor(boost::asio::prefer(plain, boost::asio::execution::outstanding_work.tracked)));
      boost::asio::post(ex, [&] { seen.push_back(var.get()); });
    }
  }
  boost::asio::post(io, [&] { seen.push_back(var.get()); });
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{9, 9, 9, 9, 0}));
  EXPECT_EQ(var.get(), 0);
  EXPECT_EQ(detail::context_env_of(plain), nullptr);
}

// A step counter of the shape the stream code keeps per asynchronous context: the record is
// shared by reference between a task and the tasks it starts.
struct StepRecord {
  int count = 0;
  int depth = 0;
};
inline ContextVar<std::shared_ptr<StepRecord>> step_state{"step_state"};

StepRecord& ensure_steps() {
  if (const auto* rec = step_state.get_if(); rec && *rec) return **rec;
  auto rec = std::make_shared<StepRecord>();
  step_state.set(rec);
  return *rec;
}
int next_step() { return ++ensure_steps().count; }

TEST(ContextVarSharing, ChildContinuesTheParentsRecord) {
  run([]() -> Task<> {
    EXPECT_EQ(next_step(), 1);
    auto child = []() -> Task<std::vector<int>> {
      std::vector<int> got{next_step()};
      co_await sleep(0);
      got.push_back(next_step());
      co_return got;
    };
    std::vector<int> in_child = co_await create_task(child()).result();
    EXPECT_EQ(in_child, (std::vector<int>{2, 3}));
    EXPECT_EQ(next_step(), 4);
  }());
}

TEST(ContextVarSharing, RecordMadeInAChildStaysInTheChild) {
  run([]() -> Task<> {
    auto child = []() -> Task<std::vector<int>> {
      std::vector<int> got{next_step()};
      auto grandchild = []() -> Task<int> { co_return next_step(); };
      got.push_back(co_await create_task(grandchild()).result());
      co_return got;
    };
    std::vector<int> in_child = co_await create_task(child()).result();
    EXPECT_EQ(in_child, (std::vector<int>{1, 2}));
    EXPECT_FALSE(step_state.has_value());
    EXPECT_EQ(next_step(), 1);
  }());
}

TEST(ContextVarSharing, SiblingsDoNotSeeEachOthersSets) {
  static ContextVar<std::string> name{"sibling_name", "none"};
  run([]() -> Task<> {
    name.set("parent");
    auto sibling = [](std::string mine) -> Task<std::string> {
      std::string before = name.get();
      name.set(mine);
      co_await sleep(0.005);
      co_return before + ">" + name.get();
    };
    auto a = create_task(sibling("a"));
    auto b = create_task(sibling("b"));
    EXPECT_EQ(co_await a.result(), "parent>a");
    EXPECT_EQ(co_await b.result(), "parent>b");
    EXPECT_EQ(name.get(), "parent");
    // Awaiting a coroutine directly stays in the caller's context.
    co_await []() -> Task<> {
      name.set("direct");
      co_return;
    }();
    EXPECT_EQ(name.get(), "direct");
  }());
  EXPECT_EQ(name.get(), "none") << "a task's set() leaked into the default context";
}

// Blocking entry points set variables outside any task (a span around a blocking run, say), and
// several application threads may call them at once: each thread's bindings stay its own. The
// latches fix the order: b sets after a did, a reads after b set, b reads after a reset.
TEST(ContextConcurrency, ThreadsOutsideTasksKeepTheirOwnBindings) {
  static ContextVar<std::string> var{"outside_tasks", "none"};
  std::latch a_set(1), b_set(1), a_done(1);
  std::string a_seen, a_task_seen, b_seen;
  std::thread a([&] {
    ContextToken token = var.set("a");
    a_set.count_down();
    b_set.wait();
    a_seen = var.get();
    a_task_seen = run_blocking([]() -> Task<std::string> { co_return var.get(); }());
    var.reset(token);
    a_done.count_down();
  });
  std::thread b([&] {
    a_set.wait();
    ContextToken token = var.set("b");
    b_set.count_down();
    a_done.wait();
    b_seen = var.get();
    var.reset(token);
  });
  a.join();
  b.join();
  EXPECT_EQ(a_seen, "a");
  EXPECT_EQ(a_task_seen, "a");
  EXPECT_EQ(b_seen, "b");
  EXPECT_EQ(var.get(), "none") << "another thread's binding reached this one";
}

}  // namespace
}  // namespace host
