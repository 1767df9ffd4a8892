#include "host/errors.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Errors, CancellationIsNotAnOrdinaryError) {
  bool caught_as_std = false;
  bool caught_as_cancel = false;
  try {
    try {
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
  EXPECT_EQ(kind_of(std::make_exception_ptr(std::runtime_error("x"))), "Exception");
}

}  // namespace
}  // namespace host
