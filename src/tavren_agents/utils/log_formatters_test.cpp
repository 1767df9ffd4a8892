/*
 * Checks the JSON and the text log formatter by formatting hand-made records and comparing whole
 * lines, parsed objects or key order. Records come from make_record, and tests then overwrite
 * fields such as the time, the message or the exception renderings to imitate what filters and
 * earlier formatters leave behind. StandardizedFormatter has two ways to build a line, chosen by
 * whether an extra field uses one of the fixed keys, and the tests cover both. ColoredFormatter
 * changes the record it formats, so a record it has coloured is not reused for a plain line.
 */
#include "tavren_agents/utils/log_formatters.hpp"

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/timefmt.hpp"
#include "host/unicode.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "tavren_agents/utils/testing/json_helpers.hpp"

namespace tavren_agents::utils {
namespace {

// Goes through a logger, whose name "fmt.test" is what the text lines below show for %(name)s.
host::LogRecord make_record(int level, std::string message, host::JsonObject extra = {},
                            std::exception_ptr error = nullptr) {
  host::LogOptions options;
  options.extra = std::move(extra);
  options.exc_info = std::move(error);
  return host::get_logger("fmt.test").make_record(level, std::move(message), options);
}

// Throws and catches so that the exception gets a pointer to itself; the pointer keeps it alive
// after the catch block ends.
std::exception_ptr value_error(const char* text) {
  try {
    throw host::ValueError(text);
  } catch (...) {
    return std::current_exception();
  }
}

using testing::keys_of;

// Needs valid JSON, so lines with raw colour codes go through strip_sgr first.
host::JsonObject parse_line(const std::string& line) { return host::parse_json_object(line); }

using Keys = std::vector<std::string>;

TEST(StandardizedFormatter, PlainLineIsJsonWithErrorFromErrorLevelUp) {
  StandardizedFormatter formatter(JsonMessageColour::none);
  struct Case {
    int level;
    bool with_exception;
    Keys keys;
  };
  // An "error" member takes both a level of at least ERROR and something to report: WARNING with
  // an exception has none, and neither has ERROR without one.
  const Case cases[] = {
      {host::LogLevel::INFO, false, {"level", "timestamp", "message"}},
      {host::LogLevel::WARNING, true, {"level", "timestamp", "message"}},
      {host::LogLevel::ERROR, false, {"level", "timestamp", "message"}},
      {host::LogLevel::ERROR, true, {"level", "timestamp", "message", "error"}},
      {host::LogLevel::CRITICAL, true, {"level", "timestamp", "message", "error"}},
  };
  for (const auto& c : cases) {
    auto record = make_record(c.level, "line one\nline \"two\" é", {}, c.with_exception ? value_error("bad input") : nullptr);
    const std::string line = formatter.format(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("line one\\nline \\\"two\\\" é"), std::string::npos) << line;
    const auto json = parse_line(line);
    EXPECT_EQ(keys_of(json), c.keys) << c.level;
    EXPECT_EQ(json.at("level"), host::Json(host::level_name(c.level)));
    EXPECT_EQ(json.at("message"), "line one\nline \"two\" é");
    if (c.keys.size() == 4) {
      const auto& error = json.at("error").as_object();
      EXPECT_EQ(keys_of(error), (Keys{"message", "code", "stacktrace"}));
      EXPECT_EQ(error.at("message"), "bad input");
      EXPECT_EQ(error.at("code"), "EXCEPTION");
      EXPECT_NE(std::string(error.at("stacktrace").as_string()).find("ValueError: bad input"), std::string::npos);
    } else {
      // Covers the WARNING case above all: its exception must leave no trace anywhere in the line.
      EXPECT_EQ(line.find("bad input"), std::string::npos);
    }
  }
}

TEST(StandardizedFormatter, TimestampIsUtcWithFractionOnlyWhenNonZero) {
  StandardizedFormatter formatter(JsonMessageColour::none);
  auto record = make_record(host::LogLevel::INFO, "t");
  record.time = host::from_epoch_seconds(1753230545.0);
  EXPECT_EQ(parse_line(formatter.format(record)).at("timestamp"), "2025-07-23T00:29:05+00:00");
  record.time = host::from_epoch_seconds(1753230545.091);
  EXPECT_EQ(parse_line(formatter.format(record)).at("timestamp"), "2025-07-23T00:29:05.091000+00:00");
  // Seconds one after the other, back and forth, and microseconds rounded half to even: each
  // line agrees with the time's own ISO form, whatever line came before it on the thread.
  const host::SystemTime base = host::from_epoch_seconds(1753230545.0);
  // From a whole second, 1500 ns is 1.5 microseconds and 2500 ns is 2.5, and both round to 2.
  // 999'999'500 ns rounds up to a full second, so the carry has to reach the seconds field. The
  // next offset is one day and 123 ns, which changes the date but rounds to no fraction, and 0
  // goes back to the start.
  for (const auto offset : {std::chrono::nanoseconds(1'000'000'000), std::chrono::nanoseconds(1500),
                            std::chrono::nanoseconds(2500), std::chrono::nanoseconds(999'999'500),
                            std::chrono::nanoseconds(86'400'000'000'123), std::chrono::nanoseconds(0)}) {
    // The clock's tick may be coarser than a nanosecond, hence the explicit cast.
    record.time = base + std::chrono::duration_cast<host::SystemTime::duration>(offset);
    EXPECT_EQ(parse_line(formatter.format(record)).at("timestamp"), host::Json(host::iso8601_utc(record.time)))
        << offset.count();
  }
}

TEST(StandardizedFormatter, LineTextIsExact) {
  StandardizedFormatter formatter(JsonMessageColour::none);
  auto record = make_record(host::LogLevel::ERROR, "say \"hi\"\tñ",
                            {{"k", host::JsonArray{1, 2.5, nullptr}}, {"nested", {{"a", "é"}}}}, value_error("boom"));
  record.time = host::from_epoch_seconds(1753230545.25);
  // Neither "k" nor "nested" is a fixed key, so this pins the text that format_direct writes piece
  // by piece: separators, escapes, unescaped non-ASCII, and extras after the error.
  EXPECT_EQ(formatter.format(record),
            R"({"level": "ERROR", "timestamp": "2025-07-23T00:29:05.250000+00:00", "message": "say \"hi\"\tñ", )"
            R"("error": {"message": "boom", "code": "EXCEPTION", "stacktrace": "ValueError: boom\n"}, )"
            R"("k": [1, 2.5, null], "nested": {"a": "é"}})");
  // Stands for a text formatter that handled the record earlier. The message it left takes the
  // place of the original, while asctime goes to the end, after the extras.
  record.asctime = "then";
  record.message = "formatted";
  const std::string line = formatter.format(record);
  EXPECT_TRUE(line.starts_with(R"({"level": "ERROR", "timestamp": "2025-07-23T00:29:05.250000+00:00", "message": "formatted", "error")"))
      << line;
  EXPECT_TRUE(line.ends_with(R"("nested": {"a": "é"}, "asctime": "then"})")) << line;
}

TEST(StandardizedFormatter, CutsMessagesLongerThanTheLimitCountingCodePoints) {
  StandardizedFormatter formatter(JsonMessageColour::none);
  std::string whole;
  // Each "é" is two bytes, so the message has 999952 bytes but only 499976 code points. A limit
  // applied to bytes would cut it.
  for (std::size_t i = 0; i < MAX_MESSAGE_LENGTH; ++i) whole += "é";
  auto at_limit = make_record(host::LogLevel::INFO, whole);
  EXPECT_EQ(parse_line(formatter.format(at_limit)).at("message"), host::Json(whole));

  auto over = make_record(host::LogLevel::INFO, whole + "xyz");
  const std::string message(parse_line(formatter.format(over)).at("message").as_string());
  EXPECT_EQ(message, whole + "... [TRUNCATED]");
  // 499976 code points kept plus the 15 of the suffix. The longest colour code (5) and the reset
  // (4) bring the total to exactly 500000.
  EXPECT_EQ(host::utf8_length(message), 499991u);
  EXPECT_EQ(MAX_MESSAGE_LENGTH, 499976u);
}

TEST(StandardizedFormatter, ErrorAttributeAndExtrasTakeTheirPlaces) {
  StandardizedFormatter formatter(JsonMessageColour::none);
  struct Case {
    int level;
    host::JsonObject extra;
    bool with_exception;
    const char* expected;  // the line with its timestamp written as "T"
  };
  // The extras named like fixed keys send these through format_through_object. An error object is
  // placed before the extras, and copying it again keeps that place. An empty one is skipped there
  // and arrives only as an extra, after "a". In the last case the exception first fills "error",
  // then the text from the extras overwrites it, as "custom" and 5 do for level and timestamp.
  const Case cases[] = {
      {host::LogLevel::ERROR, {{"a", 1}, {"error", {{"why", "x"}}}}, false,
       R"({"level":"ERROR","timestamp":"T","message":"m","error":{"why":"x"},"a":1})"},
      {host::LogLevel::ERROR, {{"a", 1}, {"error", host::JsonObject{}}}, false,
       R"({"level":"ERROR","timestamp":"T","message":"m","a":1,"error":{}})"},
      {host::LogLevel::WARNING, {{"error", "text"}}, false, R"({"level":"WARNING","timestamp":"T","message":"m","error":"text"})"},
      {host::LogLevel::ERROR, {{"error", "text"}, {"level", "custom"}, {"timestamp", 5}}, true,
       R"({"level":"custom","timestamp":5,"message":"m","error":"text"})"},
  };
  for (const auto& c : cases) {
    auto record = make_record(c.level, "m", c.extra, c.with_exception ? value_error("boom") : nullptr);
    auto json = parse_line(formatter.format(record));
    // Real timestamps differ from run to run; the 5 from the last case is a number and is compared
    // as it is.
    if (json.at("timestamp").is_string()) json["timestamp"] = "T";
    EXPECT_EQ(host::Json(json), host::parse_json(c.expected));
    // Order is checked by itself, since equality of JSON objects does not depend on it.
    EXPECT_EQ(keys_of(json), keys_of(host::parse_json_object(c.expected)));
  }
  // A message attribute left by an earlier text formatter replaces the message, uncut, in place.
  auto record = make_record(host::LogLevel::INFO, "m", {{"k", "v"}});
  record.message = "formatted";
  auto json = parse_line(formatter.format(record));
  EXPECT_EQ(keys_of(json), (Keys{"level", "timestamp", "message", "k"}));
  EXPECT_EQ(json.at("message"), "formatted");
}

TEST(StandardizedFormatter, ColouringWrapsEveryMessageStringMember) {
  const std::string R(ansi::RESET);
  StandardizedFormatter formatter;  // built without arguments it colours, the codes raw
  struct Case {
    int level;
    std::string_view color;
  };
  // Level 25 has no entry in the colour table and falls back to white.
  for (const auto& c : {Case{10, ansi::RESET}, Case{20, ansi::GREEN}, Case{25, ansi::WHITE}, Case{50, ansi::MAGENTA}}) {
    auto record = make_record(c.level, "say \"hi\" ñ");
    const std::string line = formatter.format(record);
    EXPECT_NE(line.find("\"message\": \"" + std::string(c.color) + "say \\\"hi\\\" ñ" + R + "\""), std::string::npos) << line;
  }
  // Three members that must stay uncoloured or be coloured for different reasons. In
  // "error_message" no quote stands directly before the word, so the search does not match. The
  // text in "note" has its quotes escaped in the line, so a backslash comes between the word and
  // its closing quote. The nested "message" is a real member and is coloured, like the one in the
  // error object.
  auto record = make_record(host::LogLevel::ERROR, "top",
                            {{"error_message", "plain"}, {"nested", {{"message", "inner"}}}, {"note", "\"message\": \"x\""}},
                            value_error("bad"));
  const std::string line = formatter.format(record);
  const std::string red(ansi::RED);
  EXPECT_NE(line.find("\"message\": \"" + red + "top" + R + "\""), std::string::npos);
  EXPECT_NE(line.find("\"message\": \"" + red + "bad" + R + "\""), std::string::npos);
  EXPECT_NE(line.find("\"message\": \"" + red + "inner" + R + "\""), std::string::npos);
  EXPECT_NE(line.find("\"error_message\": \"plain\""), std::string::npos);
  EXPECT_NE(line.find(R"("note": "\"message\": \"x\"")"), std::string::npos) << line;
  // Stripped of its colour codes the line is the plain JSON line.
  const std::string plain = StandardizedFormatter(JsonMessageColour::none).format(record);
  // Both lines come from the same record, so their timestamps agree too.
  EXPECT_EQ(parse_line(strip_sgr(line)), parse_line(plain));
  // Written as JSON escapes, the codes leave a valid line whose messages read back coloured.
  const auto escaped = parse_line(StandardizedFormatter(JsonMessageColour::escaped).format(record));
  EXPECT_EQ(escaped.at("message"), host::Json(red + "top" + R));
  EXPECT_EQ(escaped.at("nested").at("message"), host::Json(red + "inner" + R));
  EXPECT_EQ(escaped.at("note"), parse_line(plain).at("note"));
}

TEST(ColoredFormatter, DefaultTemplateColouredUnlessAskedNotTo) {
  auto record = make_record(host::LogLevel::INFO, "hello\nworld");
  record.time = host::from_epoch_seconds(1744816098.323);
  // Set by hand because the template prints msecs from its own field; changing the time alone
  // would leave the old milliseconds.
  record.msecs = 323;
  const std::string date = host::strftime("%d/%m/%Y %H:%M:%S", record.time);

  ColoredFormatter colored(DEFAULT_LOG_FORMAT, std::string(DEFAULT_DATE_FORMAT));
  // The template's grey ends before the message starts, so the two colours never overlap.
  EXPECT_EQ(colored.format(record), "\x1b[90m[" + date + ".323 fmt.test INFO]\x1b[0m \x1b[32mhello\nworld\x1b[0m");
  EXPECT_EQ(record.msg, "\x1b[32mhello\nworld\x1b[0m");  // the change stays on the record

  // A fresh record, as the message of the first one now contains colour codes that a plain
  // formatter would print.
  auto plain_record = make_record(host::LogLevel::WARNING, "careful");
  plain_record.time = record.time;
  plain_record.msecs = 7;
  ColoredFormatter plain(DEFAULT_LOG_FORMAT, std::string(DEFAULT_DATE_FORMAT), false);
  EXPECT_EQ(plain.format(plain_record), "[" + date + ".007 fmt.test WARNING] careful");
  // The accessor returns the template as it was given, although the line above was made from a
  // stripped copy.
  EXPECT_EQ(plain.log_format(), DEFAULT_LOG_FORMAT);
}

// A filter that rewrites how an exception reads (the PII masking) sets the record's renderings of
// it; both formats then write those, never the exception's own text.
TEST(ExceptionRenderings, SetOnTheRecordBothFormatsWriteThem) {
  auto record = make_record(host::LogLevel::ERROR, "failed", {}, value_error("raw text"));
  record.exc_message = "shown text";
  // Written without a final line break, as a cached trace is: the JSON form adds one to its
  // stacktrace, while the text form puts the trace after the message and ends there.
  record.exc_text = "ValueError: shown text";

  const std::string json_line = StandardizedFormatter(JsonMessageColour::none).format(record);
  EXPECT_EQ(json_line.find("raw text"), std::string::npos) << json_line;
  const auto error = parse_line(json_line).at("error");
  EXPECT_EQ(error.at("message"), "shown text");
  EXPECT_EQ(error.at("stacktrace"), "ValueError: shown text\n");

  const std::string text_line = ColoredFormatter("%(message)s", std::nullopt, false).format(record);
  EXPECT_EQ(text_line, "failed\nValueError: shown text");
}

TEST(LogColors, TableAndDerivedLimits) {
  EXPECT_EQ(log_color(10), "\x1b[0m");
  EXPECT_EQ(log_color(40), "\x1b[31m");
  EXPECT_EQ(log_color(25), "\x1b[37m");
  // The colours take 5 characters and the reset, used for DEBUG, only 4. A longer code in the
  // table would lower MAX_MESSAGE_LENGTH with it.
  EXPECT_EQ(MAX_LOG_COLORS_LENGTH, 5u);
  EXPECT_EQ(DEFAULT_LOG_FORMAT, "\x1b[90m[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]\x1b[0m %(message)s");
}

}  // namespace
}  // namespace tavren_agents::utils
