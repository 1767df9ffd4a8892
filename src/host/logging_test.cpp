/*
 * Checks the logging library from the outside: tests send records through named loggers and
 * compare what reaches capturing handlers, a string stream or standard error. A call passes the
 * logger's level and filters, then each handler's level and filters on the way up the hierarchy,
 * and a formatter makes the text. Loggers are shared by name across the process, so tests use
 * their own names, usually turn propagation off, and detach their handlers through a scope object.
 * Handlers and formatters with counters or error lists show which stages ran.
 */
#include "host/logging.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace host {
namespace {

// A value that counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the value made on the way to the formatter still add to one
  // counter. The counter is not owned and must outlive the logging call.
  std::atomic<int>* count;
};

}  // namespace
}  // namespace host

// A specialization has to stand in a namespace enclosing fmt, which is why the host namespace is
// closed above, and it must come before the first log call that formats the type.
template <>
struct fmt::formatter<host::Counted> : fmt::formatter<std::string_view> {
  auto format(const host::Counted& c, format_context& ctx) const {
    ++*c.count;
    // The base class also supplies parse(), so "{}" and the string format specs work unchanged.
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace host {
namespace {

class CountingFormatter : public Formatter {
 public:
  std::string format(LogRecord& record) const override {
    ++calls;
    return Formatter::format(record);
  }
  // Mutable because format() is const; atomic so that the count holds even if records are
  // formatted on several threads.
  mutable std::atomic<int> calls{0};
};

// Attaches a handler for the test's lifetime.
struct Attached {
  Attached(Logger& logger, std::shared_ptr<Handler> handler) : logger(logger), handler(std::move(handler)) {
    // The plain name would mean the parameter, which the initializer has already moved from and
    // left null; this-> reaches the member.
    logger.add_handler(this->handler);
  }
  // The logger outlives the test, so without this its handler would stay attached and receive the
  // records of later code using the same name.
  ~Attached() { logger.remove_handler(handler); }
  Logger& logger;
  std::shared_ptr<Handler> handler;
};

// The instant is given three times, in time, created and msecs, and these must agree: 1744816098 s
// is 2025-04-16 15:08:18 UTC, and 323456 µs gives 323 ms. The extras supply a string, an integer
// and a float for the conversion tests.
LogRecord fixed_record() {
  LogRecord r;
  r.name = "svc.api";
  r.levelno = LogLevel::INFO;
  r.levelname = "INFO";
  r.msg = "hello world";
  r.time = SystemTime(std::chrono::seconds(1744816098)) + std::chrono::microseconds(323456);
  r.created = 1744816098.323456;
  r.msecs = 323;
  r.extra["user"] = "ann";
  r.extra["count"] = 7;
  r.extra["ratio"] = 0.125;
  return r;
}

TEST(Logging, LevelCheckComesBeforeAnyFormatting) {
  Logger& logger = get_logger("t.lazy");
  // With the logger at WARNING and the handler at ERROR there are three cases: info and debug stop
  // at the logger, warning stops at the handler, error goes through.
  logger.set_level(LogLevel::WARNING);
  logger.set_propagate(false);
  auto formatter = std::make_shared<CountingFormatter>();
  auto handler = std::make_shared<CapturingHandler>(LogLevel::ERROR);
  handler->set_formatter(formatter);
  Attached attached(logger, handler);

  std::atomic<int> formatted{0};
  logger.info("value {}", Counted{&formatted});
  logger.debug(LogOptions{}, "value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(logger.is_enabled_for(LogLevel::INFO));

  // Enabled on the logger but below the handler's level: the message is built, the formatter is not run.
  logger.warning("value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(formatter->calls, 0);
  logger.error("value {} {}", Counted{&formatted}, 2);
  EXPECT_EQ(formatter->calls, 1);
  EXPECT_EQ(handler->messages(), std::vector<std::string>{"value counted 2"});
  // Without arguments the text is taken as it is, braces included.
  logger.error("{not a field}");
  EXPECT_EQ(handler->messages().back(), "{not a field}");
}

TEST(Logging, RecordsPropagateUpTheDottedHierarchy) {
  Logger& parent = get_logger("t.prop");
  Logger& child = get_logger("t.prop.child.leaf");
  EXPECT_EQ(&child, &get_logger("t.prop.child.leaf"));
  // The nearest existing ancestor is the parent. This holds only while "t.prop.child" has not been
  // requested, so the order of the get_logger calls matters here.
  EXPECT_EQ(child.parent(), &parent);
  // A logger created between two existing ones is placed between them.
  Logger& middle = get_logger("t.prop.child");
  EXPECT_EQ(child.parent(), &middle);
  EXPECT_EQ(middle.parent(), &parent);
  EXPECT_EQ(&get_logger(""), &root_logger());
  EXPECT_EQ(&get_logger("root"), &root_logger());
  EXPECT_EQ(&root_logger().get_child("t.prop"), &parent);
  EXPECT_EQ(&parent.get_child("child"), &middle);

  parent.set_level(LogLevel::DEBUG);
  parent.set_propagate(false);
  auto at_parent = std::make_shared<CapturingHandler>();
  auto at_middle = std::make_shared<CapturingHandler>(LogLevel::WARNING);
  Attached a1(parent, at_parent);
  Attached a2(middle, at_middle);

  // Neither the leaf nor the middle logger has a level of its own, so the leaf takes DEBUG from
  // "t.prop".
  EXPECT_EQ(child.effective_level(), LogLevel::DEBUG);
  child.debug("d");
  child.warning("w");
  EXPECT_EQ(at_parent->messages(), (std::vector<std::string>{"d", "w"}));
  // The handler's WARNING threshold drops "d" for that handler alone; the record still travels on
  // to the parent.
  EXPECT_EQ(at_middle->messages(), std::vector<std::string>{"w"});
  EXPECT_EQ(at_parent->entries()[0].record.name, "t.prop.child.leaf");

  middle.set_propagate(false);
  child.error("e");
  // "e" stops at the middle logger: its handler goes from one record to two, while the parent's
  // stays at two.
  EXPECT_EQ(at_parent->size(), 2u);
  EXPECT_EQ(at_middle->size(), 2u);
  middle.set_propagate(true);

  middle.set_level(LogLevel::ERROR);
  // The nearest level set above the leaf is now the ERROR of the middle logger, so a warning is
  // refused although "t.prop" allows DEBUG.
  child.warning("dropped");
  EXPECT_EQ(at_parent->size(), 2u);
  middle.set_level(LogLevel::NOTSET);
}

TEST(Logging, FormatStringsWithConversions) {
  struct Case {
    const char* format;
    std::optional<std::string> date_format;
    const char* expected;
  };
  // With no date format, asctime gets the milliseconds after a comma. The ratio 0.125 is exact in
  // binary, so %.2f meets a tie and rounds to the even digit, 0.12. INFO is 20, hence 0o24 and
  // 0x14.
  const Case cases[] = {
      {"[%(asctime)s.%(msecs)03d %(name)s %(levelname)s] %(message)s", "%d/%m/%Y %H:%M:%S",
       "[16/04/2025 15:08:18.323 svc.api INFO] hello world"},
      {"%(asctime)s", std::nullopt, "2025-04-16 15:08:18,323"},
      {"%(asctime)s", "%H:%M:%S.%f", "15:08:18.323456"},
      {"%(levelno)5d|%(name)-9s|%(message).5s|%(levelname)r", std::nullopt, "   20|svc.api  |hello|'INFO'"},
      {"%(user)s %(count)04d %(ratio).2f %(ratio)s %(count)x %(msecs)d", std::nullopt, "ann 0007 0.12 0.125 7 323"},
      {"100%% %(created)f %(levelno)+d %(levelno)#o %(levelno)#x", std::nullopt,
       "100% 1744816098.323456 +20 0o24 0x14"},
      {"%(message)s", std::nullopt, "hello world"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since format() takes it by non-const reference and may change
    // it.
    LogRecord r = fixed_record();
    EXPECT_EQ(Formatter(c.format, c.date_format, TimeZone::Utc).format(r), c.expected) << c.format;
  }
}

TEST(Logging, FormatErrors) {
  // In turn: no field at all, an unclosed name, an unknown conversion, a conversion without a
  // name, and a lone percent sign at the end. The constructor must refuse each one, before any
  // record is seen.
  for (const char* bad : {"no fields", "%(name", "%(name)q", "%d %(name)s", "%(name)s %"}) {
    try {
      Formatter f(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid format '") + bad + "' for '%' style");
    }
  }
  LogRecord r = fixed_record();
  try {
    Formatter("%(nope)s").format(r);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Formatting field not found in record: 'nope'");
  }
  // The field exists but holds text, which a numeric conversion does not accept; the extra "user"
  // is held to the same rule.
  EXPECT_THROW(Formatter("%(name)d").format(r), TypeError);
  EXPECT_THROW(Formatter("%(user)f").format(r), TypeError);
}

TEST(Logging, ExceptionTextFollowsTheMessage) {
  Logger& logger = get_logger("t.exc");
  logger.set_propagate(false);
  auto handler = std::make_shared<CapturingHandler>();
  handler->set_formatter(std::make_shared<Formatter>("%(levelname)s %(message)s"));
  Attached attached(logger, handler);
  try {
    try {
      throw KeyError("missing");
    } catch (...) {
      // current_exception() is only set inside the catch block; passed on here, the KeyError
      // becomes the cause of the new error.
      throw RuntimeError("outer", std::current_exception());
    }
  } catch (const std::exception&) {
    logger.exception("failed {}", 1);
  }
  ASSERT_EQ(handler->size(), 1u);
  const auto entry = handler->entries()[0];
  EXPECT_EQ(entry.record.levelno, LogLevel::ERROR);
  // The cause is printed first, the outermost error last. The trace text itself ends in a newline,
  // as the next check shows, but the formatted record does not.
  EXPECT_EQ(entry.text,
            "ERROR failed 1\nKeyError: missing\n\nThe above exception was the direct cause of the following "
            "exception:\n\nRuntimeError: outer");
  EXPECT_EQ(format_exception_text(std::make_exception_ptr(std::runtime_error("x"))), "std::runtime_error: x\n");

  // Outside a handler there is no exception to attach.
  logger.exception("nothing");
  EXPECT_EQ(handler->entries()[1].text, "ERROR nothing");
}

// Each layer that quotes its cause's whole text shows its own words in a trace, so that a long
// cause stands once, in its own line, however many layers wrapped it.
TEST(Logging, ATraceShowsACauseQuotedByItsWrapperOnce) {
  const auto chain = [](std::vector<std::string> messages) {
    std::exception_ptr error;
    // Builds from the innermost error outwards: the first gets a null cause, and each later one
    // gets the error made just before it.
    for (const auto& message : messages) error = std::make_exception_ptr(RuntimeError(message, error));
    return format_exception_text(error);
  };
  const std::string between = "\nThe above exception was the direct cause of the following exception:\n\n";
  // Each wrapper loses ": " and its cause's full message. The third message is cut by the whole of
  // the second, leaving "Set-up failed".
  EXPECT_EQ(chain({"server said: line 1\nline 2", "Start failed: server said: line 1\nline 2",
                   "Set-up failed: Start failed: server said: line 1\nline 2"}),
            "RuntimeError: server said: line 1\nline 2\n" + between + "RuntimeError: Start failed\n" + between +
                "RuntimeError: Set-up failed\n");
  EXPECT_EQ(chain({"timeout", "The request failed: timeout"}),
            "RuntimeError: timeout\n" + between + "RuntimeError: The request failed\n");
  // Only the whole text at the end, after the ": " that follows the error's own words, counts as
  // quoted; words that merely end as the cause's text does are the error's own, and an error that
  // is nothing but its cause's text keeps it.
  const std::pair<const char*, const char*> kept[] = {
      {"bad", "outer: badly"},
      {"bad", "outer: notbad"},
      {"bad", "bad"},
      {"timeout", "The request failed with timeout"},
      {"bad", "outer:bad"},
      {"line 2", "line 1\nline 2"},
      {"bad", ": bad"},
  };
  for (const auto& [cause, message] : kept)
    EXPECT_EQ(chain({cause, message}),
              "RuntimeError: " + std::string(cause) + "\n" + between + "RuntimeError: " + message + "\n")
        << message;
}

TEST(Logging, ExtraAttributesKeepOrderAndMayNotOverwriteStandardOnes) {
  Logger& logger = get_logger("t.extra");
  logger.set_propagate(false);
  auto handler = std::make_shared<CapturingHandler>();
  Attached attached(logger, handler);
  LogOptions options;
  options.extra["zeta"] = 1;
  options.extra["alpha"] = "a";
  options.extra["level"] = "kept";
  logger.warning(options, "m");
  // A copy of the object, so both iterators below come from the same one. Insertion order is
  // expected: zeta, alpha, level, not sorted.
  const JsonObject extra = handler->entries()[0].record.extra;
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra.begin()->key(), "zeta");
  EXPECT_EQ((extra.begin() + 2)->key(), "level");

  for (const char* reserved : {"msg", "message", "asctime", "levelname"}) {
    LogOptions bad;
    bad.extra[reserved] = 1;
    try {
      logger.warning(bad, "m");
      ADD_FAILURE() << reserved;
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Attempt to overwrite '") + reserved + "' in LogRecord");
    }
  }
}

TEST(Logging, LoggerFiltersRewriteBeforeAnyHandlerAndOnlyForTheirOwnRecords) {
  Logger& logger = get_logger("t.filter");
  Logger& child = get_logger("t.filter.child");
  logger.set_propagate(false);
  logger.set_level(LogLevel::INFO);
  auto handler = std::make_shared<CapturingHandler>();
  Attached attached(logger, handler);
  // The filter gets the record by reference, so its edit is what the handler stores: "card 1234"
  // becomes "card ****". Returning false drops the record.
  auto mask = make_filter([](LogRecord& r) {
    for (char& c : r.msg)
      if (c >= '0' && c <= '9') c = '*';
    return r.msg.find("drop") == std::string::npos;
  });
  logger.add_filter(mask);
  logger.info("card 1234");
  logger.info("drop me");
  child.warning("card 5678");  // a parent's logger filter does not see records of its children
  logger.remove_filter(mask);
  logger.warning("card 9999");
  EXPECT_EQ(handler->messages(), (std::vector<std::string>{"card ****", "card 5678", "card 9999"}));

  auto only_errors = make_filter([](LogRecord& r) { return r.levelno >= LogLevel::ERROR; });
  handler->add_filter(only_errors);
  logger.warning("filtered by handler");
  logger.error("kept");
  EXPECT_EQ(handler->messages().back(), "kept");
  // Three records from before the handler's filter plus "kept"; the filtered warning adds nothing.
  EXPECT_EQ(handler->size(), 4u);
}

class FailingFormatter : public Formatter {
 public:
  std::string format(LogRecord&) const override { throw ValueError("cannot format"); }
};

class ErrorRecordingHandler : public CapturingHandler {
 public:
  std::vector<std::string> errors;

 protected:
  // Replaces the handler's error reporting with a list, so the test can see that the exception
  // arrived here together with its record.
  void handle_error(const LogRecord& record, const std::exception_ptr& error) override {
    errors.push_back(record.msg + ": " + describe(error));
  }
};

TEST(Logging, AFailingFormatterIsReportedNotThrown) {
  Logger& logger = get_logger("t.fail");
  logger.set_propagate(false);
  auto failing = std::make_shared<ErrorRecordingHandler>();
  failing->set_formatter(std::make_shared<FailingFormatter>());
  auto healthy = std::make_shared<CapturingHandler>();
  Attached a1(logger, failing);
  Attached a2(logger, healthy);
  EXPECT_NO_THROW(logger.warning("boom"));
  EXPECT_EQ(failing->errors, std::vector<std::string>{"boom: cannot format"});
  EXPECT_EQ(failing->size(), 0u);
  // The failure stays within one handler: the next one on the same logger still gets the record.
  EXPECT_EQ(healthy->size(), 1u);
}

TEST(Logging, StreamHandlerWritesWholeLinesFromManyThreads) {
  Logger& logger = get_logger("t.stream");
  logger.set_propagate(false);
  logger.set_level(LogLevel::INFO);
  std::ostringstream out;
  auto handler = std::make_shared<StreamHandler>(out);
  handler->set_formatter(std::make_shared<Formatter>("%(levelname)s:%(name)s:%(message)s"));
  EXPECT_FALSE(handler->is_tty());
  Attached attached(logger, handler);
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the logger is captured by
    // reference, which is sound since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) logger.info("thread {} record {} {}", t, i, std::string(40, 'x'));
    });
  }
  // The stream is read only after the last writer has finished.
  for (auto& th : threads) th.join();
  std::istringstream lines(out.str());
  const std::string tail = " " + std::string(40, 'x');
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.rfind("INFO:t.stream:thread ", 0), 0u) << line;
    // Prefix, tail and the total of 8 * 200 = 1600 lines together catch torn, merged or lost
    // lines.
    ASSERT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(Logging, WithoutAnyHandlerWarningsStillReachStandardError) {
  Logger& logger = get_logger("t.nohandlers");
  logger.set_propagate(false);
  ::testing::internal::CaptureStderr();
  logger.set_level(LogLevel::DEBUG);
  logger.info("quiet");
  // The logger allows DEBUG, yet only the warning is printed, so the fallback has a threshold of
  // its own. It writes the bare message without level or name.
  logger.warning("loud {}", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "loud 1\n");
}

TEST(Logging, LevelNames) {
  EXPECT_EQ(level_name(LogLevel::WARNING), "WARNING");
  EXPECT_EQ(level_name(25), "Level 25");
  // "WARN" is accepted as a second name on lookup, while the level itself is still written as
  // "WARNING".
  EXPECT_EQ(level_from_name("WARN"), LogLevel::WARNING);
  EXPECT_EQ(level_from_name("nope"), std::nullopt);
  // Registers the name in both directions; a number without a name would read "Level 5", as 25
  // does above.
  add_level_name(5, "TRACE");
  EXPECT_EQ(level_name(5), "TRACE");
  EXPECT_EQ(level_from_name("TRACE"), 5);
}

}  // namespace
}  // namespace host
