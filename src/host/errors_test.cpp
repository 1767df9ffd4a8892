/*
 * Checks that cancellation slips past handlers for ordinary errors, that an error keeps its kind
 * and cause, and that the current_error helpers give a message or an ordinary error for whatever
 * was thrown. The samples are thrown inside a try block and the helpers run in its catch block,
 * because they read the exception being handled. The last test feeds the helpers the two kinds
 * they must rethrow instead of converting.
 */
#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <vector>

namespace host {
namespace {

TEST(Errors, CancellationIsNotAnOrdinaryError) {
  bool caught_as_std = false;
  bool caught_as_cancel = false;
  try {
    try {
      // With no std::exception base the throw skips the inner handler and lands in the outer one.
      throw CancelledError();
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const CancelledError&) {
    caught_as_cancel = true;
  }
  EXPECT_FALSE(caught_as_std);
  EXPECT_TRUE(caught_as_cancel);
}

TEST(Errors, KindsAndCauses) {
  auto cause = std::make_exception_ptr(KeyError("missing"));
  try {
    throw RuntimeError("outer", cause);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "outer");
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_EQ(describe(e.cause()), "missing");
    EXPECT_EQ(kind_of(e.cause()), "KeyError");
  }
  EXPECT_EQ(kind_of(std::make_exception_ptr(CancelledError())), "CancelledError");
  // A std::exception from outside the host hierarchy has no kind() to ask, so the generic name is
  // expected.
  EXPECT_EQ(kind_of(std::make_exception_ptr(std::runtime_error("x"))), "Exception");
}

// What a handler around user code makes of each kind it may be thrown: a message and an ordinary
// error for anything, the original kind kept where it is a std::exception.
TEST(Errors, AnyThrownKindBecomesAnOrdinaryError) {
  struct Case {
    std::string label;
    std::function<void()> raise;
    std::string message;
    std::string kind;
  };
  // An int or a C string has no what() to read, hence "unknown error".
  const std::vector<Case> cases{
      {"std::exception", [] { throw std::runtime_error("plain"); }, "plain", "Exception"},
      {"host::ValueError", [] { throw ValueError("bad"); }, "bad", "ValueError"},
      {"int", [] { throw 42; }, "unknown error", "Exception"},
      {"C string", [] { throw "text"; }, "unknown error", "Exception"},
      {"Boost error", [] { (void)boost::json::value("text").to_number<double>(); }, "not a number", "Exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.raise();
    } catch (...) {
      EXPECT_EQ(current_error_message(), c.message);
      std::exception_ptr error = current_error_as_exception();
      EXPECT_EQ(kind_of(error), c.kind);
      // A pointer holding anything but a std::exception would escape this inner try and fail the
      // test.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

// Cancellation and a generator's exit pass through such a handler untouched.
TEST(Errors, CancellationPassesThroughTheHandlerOfAnyError) {
  const std::vector<std::function<void()>> raises{[] { throw CancelledError("stop"); }, [] { throw GeneratorExit(); }};
  for (const auto& raise : raises) {
    for (const auto& handle : {std::function<void()>([] { (void)current_error_message(); }),
                               std::function<void()>([] { (void)current_error_as_exception(); })}) {
      // Stays empty if the helper returns normally, which fails the check below.
      std::string passed;
      try {
        try {
          raise();
        } catch (...) {
          handle();
        }
      } catch (const CancelledError& e) {
        passed = e.message();
      } catch (const GeneratorExit&) {
        passed = "GeneratorExit";
      }
      EXPECT_TRUE(passed == "stop" || passed == "GeneratorExit") << passed;
    }
  }
}

}  // namespace
}  // namespace host
