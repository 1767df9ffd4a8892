// Test helpers shared by the Langflow client, agent and executor tests: an environment variable
// set for a scope, a fake server around a test body, and the text of an expected error.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "net/testing/async_test.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"

namespace tavren_agents::clients::langflow::testing {

// Sets (or, with a null value, unsets) a variable and restores it at the end of the scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `body` against a fresh fake server that is stopped afterwards, also when the body fails.
inline void with_server(const std::function<host::Task<void>(FakeLangflowServer&)>& body) {
  net::testing::run([&]() -> host::Task<void> {
    FakeLangflowServer server(co_await boost::asio::this_coro::executor);
    server.listen();
    std::exception_ptr failure;
    try {
      co_await body(server);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await server.stop();
    if (failure) std::rethrow_exception(failure);
  });
}

// The message of the `Error` that `call` raises, or "(nothing raised)".
template <class Error, class F>
std::string error_text(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

}  // namespace tavren_agents::clients::langflow::testing
