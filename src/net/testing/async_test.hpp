// Helpers for tests whose bodies are coroutines: running one, draining a generator, and
// assertions that work inside coroutines (gtest's ASSERT_* use `return`).
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/generator.hpp"
#include "host/task.hpp"

namespace net::testing {

// Runs a coroutine lambda to completion on a fresh loop.
template <class F>
auto run(F&& body) {
  return host::run_blocking(std::forward<F>(body)());
}

template <class T>
host::Task<std::vector<T>> collect(host::AsyncGenerator<T> generator) {
  std::vector<T> items;
  while (auto item = co_await generator.next()) items.push_back(std::move(*item));
  co_return items;
}

}  // namespace net::testing

#define CO_ASSERT_TRUE(condition)                         \
  do {                                                    \
    if (!(condition)) {                                   \
      ADD_FAILURE() << "Expected true: " #condition;      \
      co_return;                                          \
    }                                                     \
  } while (0)

#define CO_ASSERT_EQ(actual, expected)                    \
  do {                                                    \
    EXPECT_EQ(actual, expected);                          \
    if (!((actual) == (expected))) co_return;             \
  } while (0)

// gtest's EXPECT_* cannot hold a co_await (g++ 12 copies the macro's string literals into the
// coroutine frame and fails); these evaluate the awaited expression first.
#define CO_EXPECT_EQ(awaited, expected)  \
  do {                                   \
    auto co_actual_ = (awaited);         \
    EXPECT_EQ(co_actual_, expected);     \
  } while (0)

#define CO_EXPECT_FALSE(awaited)         \
  do {                                   \
    const bool co_actual_ = (awaited);   \
    EXPECT_FALSE(co_actual_);            \
  } while (0)

#define CO_EXPECT_THROW(awaited, Error)                                     \
  do {                                                                      \
    bool co_thrown_ = false;                                                \
    try {                                                                   \
      (void)(awaited);                                                      \
    } catch (const Error&) {                                                \
      co_thrown_ = true;                                                    \
    } catch (const std::exception& co_other_) {                             \
      ADD_FAILURE() << "unexpected exception: " << co_other_.what();        \
    }                                                                       \
    EXPECT_TRUE(co_thrown_) << "expected " #Error;                          \
  } while (0)
