#include "platform/duvo_core/regex_pii_logger_handler.hpp"

#include "host/logging.hpp"

#include <gtest/gtest.h>

namespace duvo_core {
namespace {

TEST(MaskPii, MasksPersonalDataAndLeavesOrdinaryText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"mail jane.doe+x@example.co.id now", "mail [EMAIL] now"},
      {"to a@b.com, c_d@mail.example.org.", "to [EMAIL], [EMAIL]."},
      {"not mail: user@localhost or @handle", "not mail: user@localhost or @handle"},
      {"card 4111 1111 1111 1111 used", "card [CARD_NUMBER] used"},
      {"card 4111-1111-1111-1111", "card [CARD_NUMBER]"},
      {"call +62 812-3456-7890 today", "call [PHONE] today"},
      {"call 0812 3456 7890", "call [PHONE]"},
      {"call (555) 123-4567", "call [PHONE]"},
      {"call 555-123-4567", "call [PHONE]"},
      {"ssn 123-45-6789", "ssn [NATIONAL_ID]"},
      {"nik 3171234567890123", "nik [NATIONAL_ID]"},
      // A dotted tax number by its own shape, whatever digit it starts with; the shape alone.
      {"npwp 01.234.567.8-901.234.", "npwp [TAX_ID]."},
      {"npwp 12.345.678.9-012.345", "npwp [TAX_ID]"},
      {"npwp 12.345.678.9-012.3456", "npwp 12.345.678.9-012.3456"},
      // Not personal data: dates, times, short numbers, a 16-digit id failing Luhn is an id not a card.
      {"at 2025-07-23T00:29:05.091000+00:00", "at 2025-07-23T00:29:05.091000+00:00"},
      {"took 123456 ms for 42 items", "took 123456 ms for 42 items"},
      {"order 123456789", "order 123456789"},
      {"no pii here", "no pii here"},
      {"version 1.2.3.4 build 20250723", "version 1.2.3.4 build 20250723"},
      // A UUID (a task's id) holds groups of digits that are no number; a number beside it is one.
      {"task 2c1fb529-0812-4345-8678-abc7ffdf8722 in tool", "task 2c1fb529-0812-4345-8678-abc7ffdf8722 in tool"},
      {"task 2c1fb529-abcd-4345-8678-012345678901", "task 2c1fb529-abcd-4345-8678-012345678901"},
      {"thread 01234567-8901-4234-8567-890123456789.", "thread 01234567-8901-4234-8567-890123456789."},
      {"task 2c1fb529-0812-4345-8678-abc7ffdf8722 call 0812 3456 7890",
       "task 2c1fb529-0812-4345-8678-abc7ffdf8722 call [PHONE]"},
      {"HP-0812-3456-7890", "HP-[PHONE]"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_pii(c.input), c.expected) << c.input;
}

TEST(InitRegexPiiLoggingHandler, MasksRecordsOfThatLoggerOnceOnly) {
  auto& logger = host::get_logger("duvo_test.pii");
  logger.set_propagate(false);
  auto capture = std::make_shared<host::CapturingHandler>();
  logger.add_handler(capture);

  init_regex_pii_logging_handler("duvo_test.pii", true);
  init_regex_pii_logging_handler("duvo_test.pii", true);  // adds nothing
  host::LogOptions options;
  options.extra["user"] = "jane@example.com";
  logger.warning(options, "contact jane@example.com");

  ASSERT_EQ(capture->size(), 1u);
  const auto entry = capture->entries().front();
  EXPECT_EQ(entry.record.msg, "contact [EMAIL]");
  EXPECT_EQ(entry.record.extra.at("user"), "[EMAIL]");

  auto& other = host::get_logger("duvo_test.plain");
  other.set_propagate(false);
  auto other_capture = std::make_shared<host::CapturingHandler>();
  other.add_handler(other_capture);
  init_regex_pii_logging_handler("duvo_test.plain", false);
  other.warning("contact jane@example.com");
  EXPECT_EQ(other_capture->messages().front(), "contact jane@example.com");
}

}  // namespace
}  // namespace duvo_core
