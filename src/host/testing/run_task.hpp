// Tests: runs a task on a fresh loop and gives up after a few seconds instead of hanging.
#pragma once

#include <utility>

#include "host/context.hpp"
#include "host/task.hpp"

namespace host::testing {

template <class T>
T run(Task<T> task, double timeout = 5.0) {
  return run_blocking(wait_for(std::move(task), timeout));
}

}  // namespace host::testing
