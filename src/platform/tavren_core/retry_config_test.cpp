/*
 * Tests reading, writing back and the delay formula of the retry settings. The first test covers
 * good and bad input, the second checks exact waits without jitter, so its results are fixed.
 */
#include "platform/tavren_core/retry_config.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace tavren_core {
namespace {

TEST(RetryConfig, ReadsKeywordsKeepsUnknownOnesAndReportsAllBadFields) {
  RetryConfig c = RetryConfig::from_json(boost::json::parse(R"({"max_retries":5,"timeout":240.0,"backoff":"x"})").as_object());
  EXPECT_EQ(c.max_retries, 5);
  EXPECT_EQ(c.timeout, 240.0);
  EXPECT_EQ(c.extra.at("backoff"), "x");
  EXPECT_EQ(RetryConfig::from_json(c.to_json()), c);

  try {
    // Each field fails for its own reason: below the range, a string for a number, and a number
    // where only a boolean is accepted.
    RetryConfig::from_json(boost::json::parse(R"({"max_retries":-1,"timeout":"soon","jitter":1})").as_object());
    FAIL() << "accepted bad fields";
  } catch (const host::ValidationError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("3 validation errors"), std::string::npos) << text;
    for (const char* field : {"max_retries", "timeout", "jitter"}) EXPECT_NE(text.find(field), std::string::npos);
  }
}

TEST(RetryConfig, DelaysGrowUpToTheCap) {
  RetryConfig c;
  c.base_delay = 0.5;
  c.max_delay = 3.0;
  EXPECT_DOUBLE_EQ(c.delay_for(1), 0.5);
  EXPECT_DOUBLE_EQ(c.delay_for(3), 2.0);
  // 0.5 * 2^3 would be 4.0, so the cap of 3.0 applies.
  EXPECT_DOUBLE_EQ(c.delay_for(4), 3.0);
}

}  // namespace
}  // namespace tavren_core
