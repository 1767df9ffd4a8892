// The two log line formats: one JSON object per record (StandardizedFormatter) and a bracketed
// text line (ColoredFormatter). Both colour the message by level with ANSI SGR codes. A JSON line
// can instead write the codes as JSON escapes or leave them out, which is what the logger manager
// installs: a raw escape character is a control character that JSON allows only escaped.
#pragma once

#include "host/json.hpp"
#include "host/logging.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavren_agents::utils {

namespace ansi {
inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view GREY = "\x1b[90m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view MAGENTA = "\x1b[35m";
inline constexpr std::string_view WHITE = "\x1b[37m";
}  // namespace ansi

// Level number -> colour. Levels without an entry are white.
inline constexpr std::array<std::pair<int, std::string_view>, 5> LOG_COLORS{{
    {host::LogLevel::DEBUG, ansi::RESET},
    {host::LogLevel::INFO, ansi::GREEN},
    {host::LogLevel::WARNING, ansi::YELLOW},
    {host::LogLevel::ERROR, ansi::RED},
    {host::LogLevel::CRITICAL, ansi::MAGENTA},
}};
std::string_view log_color(int levelno) noexcept;

inline const std::string DEFAULT_LOG_FORMAT = std::string(ansi::GREY) +
                                              "[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]" +
                                              std::string(ansi::RESET) + " %(message)s";
inline constexpr std::string_view DEFAULT_DATE_FORMAT = "%d/%m/%Y %H:%M:%S";

constexpr std::size_t longest_log_color() {
  std::size_t longest = 0;
  for (const auto& entry : LOG_COLORS) longest = entry.second.size() > longest ? entry.second.size() : longest;
  return longest;
}
inline constexpr std::size_t MAX_LOG_COLORS_LENGTH = longest_log_color();
inline constexpr std::string_view TRUNCATED_MESSAGE = "... [TRUNCATED]";
// Keeps a cut message, its suffix and both colour codes within 500000 characters.
inline constexpr std::size_t MAX_MESSAGE_LENGTH =
    500000 - MAX_LOG_COLORS_LENGTH - TRUNCATED_MESSAGE.size() - ansi::RESET.size();

// Record attributes a JSON line never copies.
inline constexpr std::array<std::string_view, 21> STANDARD_RECORD_ATTRIBUTES{
    "name",     "msg",      "args",     "levelname",       "levelno", "pathname",   "filename",
    "module",   "lineno",   "funcName", "created",         "msecs",   "relativeCreated", "thread",
    "threadName", "processName", "process", "getMessage", "exc_info", "exc_text", "stack_info"};

// One JSON object per record: "level", "timestamp" (ISO 8601, UTC, +00:00), "message" (cut to
// MAX_MESSAGE_LENGTH code points plus TRUNCATED_MESSAGE), from ERROR up an "error" object, then the
// record's further attributes. Separators ", " and ": ", non-ASCII written as is.
// How a JSON line carries the colour codes of its messages.
enum class JsonMessageColour {
  raw,      // as raw characters: the line is JSON once a reader strips them
  escaped,  // as JSON escapes: the line stays valid JSON and each message reads back coloured
  none,     // left out
};

class StandardizedFormatter : public host::Formatter {
 public:
  explicit StandardizedFormatter(JsonMessageColour colour = JsonMessageColour::raw) : colour_(colour) {}

  std::string format(host::LogRecord& record) const override;
  // The record's own "error" attribute when it is an object, else an object built from its
  // exception ({"message", "code": "EXCEPTION", "stacktrace"}, from the record's renderings of it
  // when a filter or a text formatter set them), else nothing.
  static std::optional<host::JsonObject> _extract_error_info(const host::LogRecord& record);

  JsonMessageColour colour() const noexcept { return colour_; }

 private:
  std::string format_through_object(host::LogRecord& record) const;
  std::string format_direct(host::LogRecord& record) const;

  JsonMessageColour colour_;
};

// "[date time.ms name LEVEL] message" from a %(field)s template. When colouring (the default), the
// message is wrapped in its level's colour on the record itself, as later handlers see it;
// otherwise the template's own colour codes are left out as well.
class ColoredFormatter : public host::Formatter {
 public:
  ColoredFormatter(std::string log_format, std::optional<std::string> date_format, bool colorize = true);

  std::string format(host::LogRecord& record) const override;

  // The template as given (with its colour codes), whatever the colouring.
  const std::string& log_format() const noexcept { return log_format_; }
  bool colorize() const noexcept { return colorize_; }

 private:
  std::string log_format_;
  bool colorize_;
};

// The text with every ANSI SGR sequence (ESC [ digits/semicolons m) removed.
std::string strip_sgr(std::string_view text);

}  // namespace tavren_agents::utils
