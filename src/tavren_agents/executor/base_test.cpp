#include "tavren_agents/executor/base.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"

namespace tavren_agents::executor {
namespace {

class OnlyInvoke : public BaseExecutor {
 public:
  host::JsonObject invoke(host::JsonObject inputs, host::JsonObject) override { return inputs; }
};

// Reaches the interface's own bodies.
class CallsBase : public BaseExecutor {
 public:
  host::JsonObject invoke(host::JsonObject inputs, host::JsonObject options) override {
    return BaseExecutor::invoke(std::move(inputs), std::move(options));
  }
  host::Task<host::JsonObject> ainvoke(host::JsonObject inputs, host::JsonObject options) override {
    return BaseExecutor::ainvoke(std::move(inputs), std::move(options));
  }
};

static_assert(std::is_abstract_v<BaseExecutor>);
static_assert(std::is_abstract_v<OnlyInvoke>);
static_assert(!std::is_abstract_v<CallsBase>);

TEST(BaseExecutorTest, BaseBodiesRefuse) {
  CallsBase executor;
  try {
    executor.invoke({}, {});
    FAIL();
  } catch (const host::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must implement invoke()");
  }
  try {
    net::testing::run([&]() -> host::Task<host::JsonObject> {
      host::JsonObject inputs;
      host::JsonObject options;
      co_return co_await executor.ainvoke(std::move(inputs), std::move(options));
    });
    FAIL();
  } catch (const host::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must implement ainvoke()");
  }
}

}  // namespace
}  // namespace tavren_agents::executor
