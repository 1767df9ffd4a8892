// Tests: what code a user hands the library may throw. A table of an ordinary error beside an
// int, which is no std::exception at all, each with the text the library reports for it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host::testing {

struct ThrownKind {
  const char* name;
  std::function<void()> raise;
  std::string text;
};

// `raise_error` throws an ordinary error whose message is `text`; the int reads "unknown error".
inline std::vector<ThrownKind> an_error_and_an_int(std::function<void()> raise_error, std::string text) {
  return {{"std::exception", std::move(raise_error), std::move(text)},
          {"int", [] { throw 42; }, "unknown error"}};
}

}  // namespace host::testing
