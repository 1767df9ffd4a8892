// Helpers for tests whose bodies are coroutines.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "host/errors.hpp"
#include "host/task.hpp"

namespace mcp::testing {

// Runs a coroutine test body to completion on a fresh loop, failing the test if it throws.
inline void run_async(std::function<host::Task<void>()> body) {
  try {
    host::run_blocking(body());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test body threw: " << e.what();
  } catch (const host::CancelledError&) {
    ADD_FAILURE() << "test body was cancelled";
  }
}

// The error an awaited operation ended with (nullptr when it succeeded).
template <class T>
host::Task<std::exception_ptr> error_of(host::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

template <class E>
bool is_error(const std::exception_ptr& e, std::string* message = nullptr) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E& err) {
    if (message) *message = err.what();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mcp::testing
