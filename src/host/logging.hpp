// The logging facility: dotted named loggers under one root, each with an optional level and a
// propagate flag; handlers with a level, filters and one formatter; a stream handler; a formatter
// built from a "%(name)s"-style template with a date format; records with name, level, message,
// time, exception and ordered extra attributes.
//
// The level check comes first: `logger.info("x={}", x)` formats nothing unless INFO is enabled.
// Loggers live until the process ends, so `Logger&` references may be kept anywhere. Handlers are
// shared (std::shared_ptr) and serialise their output with a lock of their own.
//
// Threads: everything here may be used from any thread at once. Levels, propagate and disabled
// flags are atomic; handler and filter lists are guarded and copied before use; a handler emits
// under its own lock; a Formatter is fixed at construction, so one may serve several handlers. A
// record belongs to the call that made it, so filters may rewrite it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "host/json.hpp"
#include "host/timefmt.hpp"

namespace host {

// Numeric levels; any other integer is a valid custom level.
struct LogLevel {
  static constexpr int NOTSET = 0;
  static constexpr int DEBUG = 10;
  static constexpr int INFO = 20;
  static constexpr int WARNING = 30;
  static constexpr int ERROR = 40;
  static constexpr int CRITICAL = 50;
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", a name given to add_level_name, or
// "Level <n>" for other numbers.
std::string level_name(int level);
// The number of a level name ("WARN" and "FATAL" included); std::nullopt when unknown.
std::optional<int> level_from_name(std::string_view name);
void add_level_name(int level, std::string_view name);

struct LogRecord {
  std::string name;       // the logger's name ("root" for the root logger)
  int levelno = 0;
  std::string levelname;
  // The message text. Formatting arguments are already applied; a formatter may rewrite it.
  std::string msg;
  SystemTime time;             // creation time; the formatters' dates are taken from it
  double created = 0;          // the same, seconds since the Unix epoch
  double msecs = 0;            // millisecond part of `created` (0 <= msecs < 1000)
  double relative_created = 0; // milliseconds since the logging facility started
  std::uint64_t thread = 0;
  std::int64_t process = 0;
  std::exception_ptr exc_info;  // the exception being logged, if any
  // How it reads in a line: its own text (describe()) and its trace with its causes
  // (Formatter::format_exception), each rendered from exc_info when unset; the first text
  // formatter caches the trace. A filter may set both to change what every formatter writes (the
  // PII masking does) while exc_info stays the exception as thrown, for handlers that inspect it.
  std::optional<std::string> exc_message;
  std::optional<std::string> exc_text;
  std::optional<std::string> stack_info;
  // Further attributes in the order they were set: the caller's extra fields first.
  JsonObject extra;
  // Set by Formatter::format, in this order after the extra fields: the message as formatted and
  // (when the template uses it) the rendered time.
  std::optional<std::string> message;
  std::optional<std::string> asctime;

  // The record's message: `msg`.
  const std::string& get_message() const noexcept { return msg; }
};

// The full rendering of an exception and its causes, innermost cause first, each line ending in a
// line break: "ValueError: bad\n\nThe above exception was the direct cause of the following
// exception:\n\nRuntimeError: outer\n". An error whose message ends with ": " and its cause's whole
// text (it quoted it) shows only the words before it: "RuntimeError: outer" for "outer: bad";
// "failed with bad" over "bad" is shown whole.
std::string format_exception_text(const std::exception_ptr& error);

// A record filter: return false to drop the record; it may also rewrite the record.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual bool filter(LogRecord& record) = 0;
};
std::shared_ptr<LogFilter> make_filter(std::function<bool(LogRecord&)> fn);

// Turns a record into text. The template's placeholders are "%(field)<conversion>" with
// printf-style flags, width, precision and a type among s r d i u f F e E g G x X o c, plus "%%".
// Fields: name, levelname, levelno, msg, message, asctime, msecs, created, relativeCreated,
// thread, process, exc_text, stack_info, and any extra attribute of the record. A missing field
// raises host::ValueError "Formatting field not found in record: 'x'" when formatting; a value of
// the wrong type for its conversion raises host::TypeError. A template without any field, or with
// a malformed placeholder, raises host::ValueError "Invalid format '...' for '%' style" when built.
class Formatter {
 public:
  // Template "%(message)s"; dates as "%Y-%m-%d %H:%M:%S,mmm" when no date format is given.
  Formatter();
  explicit Formatter(std::string format, std::optional<std::string> date_format = std::nullopt,
                     TimeZone zone = TimeZone::Local);
  virtual ~Formatter();

  // Sets record.message, record.asctime (when the template uses it) and, when the record has an
  // exception, record.exc_text; fills the template; appends exception text and stack text on
  // their own lines.
  virtual std::string format(LogRecord& record) const;
  // The creation time in the date format (strftime with %f); without one, the default form.
  virtual std::string format_time(const LogRecord& record, const std::optional<std::string>& date_format) const;
  // format_exception_text without its last line break.
  virtual std::string format_exception(const std::exception_ptr& error) const;
  // Fills the template from the record's fields.
  std::string format_message(const LogRecord& record) const;
  bool uses_time() const noexcept;

  const std::string& format_string() const noexcept { return format_; }
  const std::optional<std::string>& date_format() const noexcept { return date_format_; }
  TimeZone time_zone() const noexcept { return zone_; }

 private:
  struct Template;
  std::string format_;
  std::optional<std::string> date_format_;
  TimeZone zone_;
  std::shared_ptr<const Template> template_;
};

class Handler {
 public:
  explicit Handler(int level = LogLevel::NOTSET);
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }
  std::shared_ptr<Formatter> formatter() const;
  void set_formatter(std::shared_ptr<Formatter> formatter);
  void add_filter(std::shared_ptr<LogFilter> filter);
  void remove_filter(const std::shared_ptr<LogFilter>& filter);

  // Runs the filters, then emit() under the handler's lock; true when the record was emitted.
  bool handle(LogRecord& record);
  // The record through the formatter (a default Formatter when none is set).
  std::string format(LogRecord& record) const;
  virtual void flush() {}
  virtual void close() {}

 protected:
  // Writes one record; called with the handler's lock held. Errors thrown here (std::exception)
  // are passed to handle_error and the record is dropped.
  virtual void emit(LogRecord& record) = 0;
  // Reports a failure to emit on standard error ("--- Logging error ---" and the error).
  virtual void handle_error(const LogRecord& record, const std::exception_ptr& error);
  std::mutex& lock() noexcept { return lock_; }

 private:
  std::atomic<int> level_;
  mutable std::mutex config_lock_;
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<LogFilter>> filters_;
  std::mutex lock_;
};

// Writes each formatted record and a line end to a stream, then flushes it.
class StreamHandler : public Handler {
 public:
  // Standard error.
  StreamHandler();
  explicit StreamHandler(std::FILE* file);
  // The stream must outlive the handler.
  explicit StreamHandler(std::ostream& stream);

  // Whether the stream is a terminal (false for streams other than std::cout/cerr/clog).
  bool is_tty() const;
  void flush() override;
  void set_terminator(std::string terminator);

 protected:
  void emit(LogRecord& record) override;

 private:
  std::FILE* file_ = nullptr;
  std::ostream* stream_ = nullptr;
  std::string terminator_ = "\n";
};

// Keeps every record it handles and its formatted text; for tests and in-process inspection.
class CapturingHandler : public Handler {
 public:
  struct Entry {
    LogRecord record;
    std::string text;
  };
  explicit CapturingHandler(int level = LogLevel::NOTSET) : Handler(level) {}
  std::vector<Entry> entries() const;
  std::vector<std::string> texts() const;
  std::vector<std::string> messages() const;  // the records' msg fields
  std::size_t size() const;
  void clear();

 protected:
  void emit(LogRecord& record) override;

 private:
  mutable std::mutex entries_lock_;
  std::vector<Entry> entries_;
};

// Per-call additions to a record.
struct LogOptions {
  JsonObject extra;             // extra attributes, in order; standard names are refused
  std::exception_ptr exc_info;  // exception to attach
  std::optional<std::string> stack_info;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The logger's own level; NOTSET means "follow the parent".
  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) noexcept;
  // The first level set on the way up to the root.
  int effective_level() const noexcept;
  bool is_enabled_for(int level) const noexcept;
  bool propagate() const noexcept { return propagate_.load(std::memory_order_relaxed); }
  void set_propagate(bool propagate) noexcept { propagate_.store(propagate, std::memory_order_relaxed); }
  bool disabled() const noexcept { return disabled_.load(std::memory_order_relaxed); }
  void set_disabled(bool disabled) noexcept { disabled_.store(disabled, std::memory_order_relaxed); }
  // nullptr for the root.
  Logger* parent() const noexcept { return parent_.load(std::memory_order_acquire); }
  // The logger "<name>.<suffix>" (just "<suffix>" below the root).
  Logger& get_child(std::string_view suffix);

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  bool has_handlers() const;  // on this logger or, through propagation, above it

  // Filters run only for records made by this logger, before any handler sees them.
  void add_filter(std::shared_ptr<LogFilter> filter);
  void remove_filter(const std::shared_ptr<LogFilter>& filter);

  // Logs `message` as it is when `level` is enabled.
  void log(int level, std::string_view message) { log(level, LogOptions{}, message); }
  void log(int level, const LogOptions& options, std::string_view message);
  // Formats with fmt only when `level` is enabled.
  template <class A, class... Args>
  void log(int level, fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
    if (is_enabled_for(level))
      emit_text(level, LogOptions{}, fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));
  }
  template <class A, class... Args>
  void log(int level, const LogOptions& options, fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
    if (is_enabled_for(level))
      emit_text(level, options, fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));
  }

#define HOST_LOGGER_LEVEL_METHODS(method, LEVEL)                                                      \
  void method(std::string_view message) { log(LogLevel::LEVEL, message); }                           \
  void method(const LogOptions& options, std::string_view message) { log(LogLevel::LEVEL, options, message); } \
  template <class A, class... Args>                                                                  \
  void method(fmt::format_string<A, Args...> format, A&& a, Args&&... args) {                         \
    log(LogLevel::LEVEL, format, std::forward<A>(a), std::forward<Args>(args)...);                    \
  }                                                                                                  \
  template <class A, class... Args>                                                                  \
  void method(const LogOptions& options, fmt::format_string<A, Args...> format, A&& a, Args&&... args) { \
    log(LogLevel::LEVEL, options, format, std::forward<A>(a), std::forward<Args>(args)...);           \
  }
  HOST_LOGGER_LEVEL_METHODS(debug, DEBUG)
  HOST_LOGGER_LEVEL_METHODS(info, INFO)
  HOST_LOGGER_LEVEL_METHODS(warning, WARNING)
  HOST_LOGGER_LEVEL_METHODS(error, ERROR)
  HOST_LOGGER_LEVEL_METHODS(critical, CRITICAL)
#undef HOST_LOGGER_LEVEL_METHODS

  // ERROR with the exception being handled (std::current_exception()) attached, unless the
  // options already carry one.
  void exception(std::string_view message) { exception(LogOptions{}, message); }
  void exception(LogOptions options, std::string_view message);
  template <class A, class... Args>
  void exception(fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
    if (is_enabled_for(LogLevel::ERROR))
      exception(LogOptions{}, std::string_view(fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...)));
  }

  // Builds the record of a call (time, thread, extra checked against the standard names:
  // host::KeyError "Attempt to overwrite 'msg' in LogRecord").
  LogRecord make_record(int level, std::string message, const LogOptions& options) const;
  // Runs this logger's filters, then hands the record to the handlers of this logger and of its
  // ancestors while propagation allows, each handler only when the record reaches its level. When
  // no handler exists on the way, records of WARNING and above go to standard error as plain text.
  void handle(LogRecord& record);

 private:
  friend class LoggerRegistry;
  Logger(std::string name, Logger* parent);
  void emit_text(int level, const LogOptions& options, std::string message);

  std::string name_;
  std::atomic<int> level_{LogLevel::NOTSET};
  std::atomic<bool> propagate_{true};
  std::atomic<bool> disabled_{false};
  std::atomic<Logger*> parent_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::vector<std::shared_ptr<LogFilter>> filters_;
};

// The logger of a dotted name, created on first use; the same object every time. An empty name
// or "root" gives the root logger (level WARNING, no handlers, until configured).
Logger& get_logger(std::string_view name = {});
Logger& root_logger();

}  // namespace host
