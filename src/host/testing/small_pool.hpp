// Tests, in a child process of their own (a death test): the pool for user code cut down to a few
// threads, so that a handful of bodies fills it, and an alarm that ends a child whose pool stalls.
//
//   EXPECT_EXIT(host::testing::exit_with_pool_of(4, 30, [](std::size_t pool) { ...; return ok; }),
//               ::testing::ExitedWithCode(0), "");
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "host/worker_pool.hpp"

namespace host::testing {

// Sets the bound and returns it.
inline std::size_t user_code_pool_of(std::size_t threads) {
  WorkerPool& pool = worker_pool(Blocking::user_code);
  pool.set_max_threads(threads);
  return pool.max_threads();
}

// Runs `body(bound)` with the pool cut down to `threads`, and exits 0 when it returns true; the
// alarm ends the process after `seconds` whatever it does.
template <class F>
[[noreturn]] void exit_with_pool_of(std::size_t threads, unsigned seconds, F body) {
  ::alarm(seconds);
  std::exit(body(user_code_pool_of(threads)) ? 0 : 1);
}

}  // namespace host::testing
