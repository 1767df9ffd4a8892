/*
 * Implements hierarchical logging with '%'-style templates. A Logger call tests the effective
 * level, builds a LogRecord, runs the logger's filters and walks up the parents, offering the
 * record to each handler on the way. A Handler applies its own filters, then emits under its lock,
 * usually after a Formatter has rendered the record from a template parsed at construction.
 * Loggers live in one process-wide registry; level names and the cached process id are shared as
 * well. Rendering writes into the record, so handlers that run later see what earlier ones stored
 * there.
 */
#include "host/logging.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <unordered_map>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"

namespace host {
namespace {

// ---- level names -------------------------------------------------------------------------

struct LevelNames {
  // Guards both maps together, so no reader sees a level added to one and not yet to the other.
  std::mutex lock;
  std::map<int, std::string> by_level{{LogLevel::CRITICAL, "CRITICAL"}, {LogLevel::ERROR, "ERROR"},
                                      {LogLevel::WARNING, "WARNING"},   {LogLevel::INFO, "INFO"},
                                      {LogLevel::DEBUG, "DEBUG"},       {LogLevel::NOTSET, "NOTSET"}};
  // Holds aliases that by_level does not: FATAL leads to CRITICAL and WARN to WARNING. The
  // transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, int, std::less<>> by_name{
      {"CRITICAL", LogLevel::CRITICAL}, {"FATAL", LogLevel::CRITICAL}, {"ERROR", LogLevel::ERROR},
      {"WARN", LogLevel::WARNING},      {"WARNING", LogLevel::WARNING}, {"INFO", LogLevel::INFO},
      {"DEBUG", LogLevel::DEBUG},       {"NOTSET", LogLevel::NOTSET}};
};

// Process-wide state below is created on first use and never destroyed, so that logging works
// from static initialisers and destructors of other files too.
LevelNames& level_names() {
  static LevelNames* names = new LevelNames();
  return *names;
}

SystemTime start_time() {
  // Set by the first call, which make_record makes, so relativeCreated counts from the first
  // record and not from the launch of the process.
  static const SystemTime start = std::chrono::system_clock::now();
  return start;
}

// Attribute names a caller's extra fields may not take.
bool is_reserved_attribute(std::string_view key) {
  // field_of tries the built-in names before extra, so an extra field called "name", for instance,
  // would be hidden. make_record refuses these keys with a KeyError instead.
  static constexpr std::string_view reserved[] = {
      "name",   "msg",     "args",    "levelname",       "levelno", "pathname",   "filename",
      "module", "lineno",  "funcName", "created",        "msecs",   "relativeCreated", "thread",
      "threadName", "processName", "process", "exc_info", "exc_text", "stack_info", "message", "asctime"};
  return std::find(std::begin(reserved), std::end(reserved), key) != std::end(reserved);
}

std::string demangled_type_name(const std::exception& e) {
  int status = 0;
  // The result is allocated with malloc, hence the free below, which accepts null too. If
  // demangling fails, the raw type name is used.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

// One error of a chain: its kind, its message, its whole text (what()) and its cause.
struct ChainLink {
  std::string kind;
  std::string message;
  std::string text;
  // Null at the end of the chain, which is what stops the loop in format_exception_text.
  std::exception_ptr cause;
};

// Rethrows the error to find its type, since an exception_ptr cannot be inspected directly. The
// pointer must not be null; format_exception_text tests it before each call.
ChainLink describe_one(const std::exception_ptr& error) {
  ChainLink link;
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    link.kind = std::string(e.kind());
    link.message = e.message();
    link.text = e.what();
    link.cause = e.cause();
  } catch (const std::exception& e) {
    link.kind = demangled_type_name(e);
    link.message = e.what();
    link.text = link.message;
    // std::throw_with_nested adds this second base; its pointer is null when no exception was
    // being handled at the time.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) link.cause = nested->nested_ptr();
  } catch (...) {
    link.kind = kind_of(error);
    link.message = describe(error);
    // Where the description is merely the kind again, it is dropped so that the line does not read
    // "kind: kind".
    if (link.message == link.kind) link.message.clear();
    link.text = link.message;
  }
  return link;
}

// A wrapping error usually quotes its cause's whole text after words of its own and ": "
// ("Failed to start: <cause>"). Its line then shows those words alone: the cause's line is printed
// as well, and a long cause (a server's standard error, say) would otherwise stand once per layer.
// Words that merely end as the cause's text does ("The request failed with timeout" over
// "timeout") are the error's own, and kept.
std::string own_words(const std::string& message, const std::string& cause_text) {
  constexpr std::string_view kSeparator = ": ";
  // The size test also keeps the unsigned subtraction below from wrapping, and leaves a message
  // alone that has no words before the separator.
  if (cause_text.empty() || message.size() <= kSeparator.size() + cause_text.size() ||
      !message.ends_with(cause_text))
    return message;
  // For "Failed to start: timeout" over "timeout" this is 24 - 7 - 2 = 15 characters, "Failed to
  // start". The two characters after them must be the separator, or the message is returned whole.
  const std::string_view words(message.data(), message.size() - cause_text.size() - kSeparator.size());
  if (std::string_view(message).substr(words.size(), kSeparator.size()) != kSeparator) return message;
  return std::string(words);
}

// ---- format templates ----------------------------------------------------------------------

struct Placeholder {
  std::string key;
  std::string flags;
  // -1 stands for "not given", for the width and the precision alike; a precision of 0 is a real
  // request.
  int width = -1;
  int precision = -1;
  char conversion = 's';
};

struct Segment {
  std::string literal;  // text before the placeholder
  // The Formatter constructor fills this for each segment it stores, and format_message
  // dereferences it without a test. Text after the last placeholder goes to Template::tail
  // instead.
  std::optional<Placeholder> field;
};

struct FieldValue {
  // Selects which member below is in use; Value means the one json points at.
  enum Kind { Text, Integer, Real, Value } kind = Text;
  std::string text;
  long long integer = 0;
  double real = 0;
  // Borrowed from the record's extra fields, so a FieldValue must not outlive its record.
  const Json* json = nullptr;
};

[[noreturn]] void invalid_format(const std::string& format) {
  throw ValueError("Invalid format '" + format + "' for '%' style");
}

// Compares the width with utf8_length and not the byte count, so that text beyond ASCII still
// lines up. A body that is already wide enough is returned uncut. "%-8s" turns INFO into INFO and
// four blanks; without '-' the blanks come first.
std::string pad(std::string body, const Placeholder& p) {
  const auto length = static_cast<int>(utf8_length(body));
  if (p.width <= length) return body;
  const auto fill = static_cast<std::size_t>(p.width - length);
  if (p.flags.find('-') != std::string::npos) return body + std::string(fill, ' ');
  return std::string(fill, ' ') + body;
}

std::string str_of(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Text: return v.text;
    case FieldValue::Integer: return std::to_string(v.integer);
    case FieldValue::Real: return py_float_repr(v.real);
    case FieldValue::Value: return py_str(*v.json);
  }
  return {};
}

// Differs from str_of for text and JSON values only; plain numbers look the same in both forms.
std::string repr_of(const FieldValue& v) {
  if (v.kind == FieldValue::Text) return py_repr_string(v.text);
  if (v.kind == FieldValue::Value) return py_repr(*v.json);
  return str_of(v);
}

std::string_view type_name(const FieldValue& v) {
  if (v.kind == FieldValue::Text) return "str";
  if (v.kind == FieldValue::Value) {
    switch (v.json->kind()) {
      case boost::json::kind::null: return "NoneType";
      case boost::json::kind::string: return "str";
      case boost::json::kind::array: return "list";
      case boost::json::kind::object: return "dict";
      default: break;
    }
  }
  // The callers have already accepted integers and bools when they ask for a name, so what remains
  // here is a floating-point number.
  return "float";
}

// Either returns a value or throws, which is why the callers dereference the result without a
// test. With allow_real a float is cut towards zero, 2.9 to 2 and -2.9 to -2; without it a float
// raises TypeError, as the hexadecimal, octal and character conversions want.
std::optional<long long> integer_of(const FieldValue& v, bool allow_real, const Placeholder& p) {
  if (v.kind == FieldValue::Integer) return v.integer;
  double real = v.real;
  bool is_real = v.kind == FieldValue::Real;
  if (v.kind == FieldValue::Value) {
    const Json& j = *v.json;
    if (j.is_int64()) return j.get_int64();
    if (j.is_uint64()) return static_cast<long long>(j.get_uint64());
    if (j.is_bool()) return j.get_bool() ? 1 : 0;
    if (j.is_double()) is_real = true, real = j.get_double();
  }
  if (is_real && allow_real) {
    // An infinity or NaN has no integer value, and casting one would be undefined.
    if (!std::isfinite(real)) throw ValueError("cannot convert float " + py_float_repr(real) + " to integer");
    return static_cast<long long>(std::trunc(real));
  }
  throw TypeError(std::string("%") + p.conversion +
                  (allow_real ? " format: a real number is required, not " : " format: an integer is required, not ") +
                  std::string(type_name(v)));
}

std::string format_integer(long long value, const Placeholder& p) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic is defined for the lowest long long too, whose positive
  // counterpart does not fit the signed type.
  const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  std::string digits;
  const char c = p.conversion;
  const unsigned base = c == 'x' || c == 'X' ? 16 : c == 'o' ? 8 : 10;
  const char* alphabet = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned long long m = magnitude;
  // The body runs at least once, so zero yields the digit "0" and not an empty string.
  do {
    digits.insert(digits.begin(), alphabet[m % base]);
    m /= base;
  } while (m > 0);
  // For integers the precision is a least number of digits: 7 under "%.3d" becomes 007. The sign
  // and the base prefix are not counted.
  if (p.precision > static_cast<int>(digits.size()))
    digits.insert(0, static_cast<std::size_t>(p.precision) - digits.size(), '0');
  // '+' wins over a blank when both flags are present, and neither affects a negative number.
  std::string prefix = negative ? "-" : p.flags.find('+') != std::string::npos ? "+"
                                   : p.flags.find(' ') != std::string::npos ? " " : "";
  if (p.flags.find('#') != std::string::npos && base != 10) prefix += c == 'X' ? "0X" : c == 'x' ? "0x" : "0o";
  const int length = static_cast<int>(prefix.size() + digits.size());
  // Zeros go between the prefix and the digits. For -42 under "%05d" the prefix and digits take 3
  // places, so two zeros are inserted and the result is -0042. With '-' the '0' flag has no
  // effect, and pad() adds blanks on the right.
  if (p.width > length && p.flags.find('-') == std::string::npos && p.flags.find('0') != std::string::npos)
    digits.insert(0, static_cast<std::size_t>(p.width - length), '0');
  return pad(prefix + digits, p);
}

std::string format_real(double value, const Placeholder& p) {
  if (std::isnan(value)) value = std::fabs(value);  // no "-nan"
  // Rebuilds a C format from the parsed parts and leaves flags, width and precision to snprintf,
  // so pad() is not needed for floats.
  std::string spec = "%" + p.flags;
  if (p.width >= 0) spec += std::to_string(p.width);
  if (p.precision >= 0) spec += "." + std::to_string(p.precision);
  spec.push_back(p.conversion);
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (n < 0) return {};
  // n is the full length without the terminating null, even when the buffer was too small. Only n
  // below 512 means the text is complete; otherwise a second pass writes into a string one byte
  // longer than n, and the resize drops that byte.
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string convert(const FieldValue& v, const Placeholder& p) {
  switch (p.conversion) {
    case 's':
    case 'r':
    case 'a': {
      std::string text = p.conversion == 's' ? str_of(v) : repr_of(v);
      // Cut before padding: "%6.3s" makes WARNING into WAR and then puts three blanks before it.
      if (p.precision >= 0) text = std::string(utf8_prefix(text, static_cast<std::size_t>(p.precision)));
      return pad(std::move(text), p);
    }
    case 'd':
    case 'i':
    case 'u':
      return format_integer(*integer_of(v, true, p), p);
    case 'x':
    case 'X':
    case 'o':
      return format_integer(*integer_of(v, false, p), p);
    case 'c': {
      // A text of one character is used as it stands. Other values go through integer_of and are
      // taken as a character code, so 65 gives A.
      if (v.kind == FieldValue::Text && utf8_length(v.text) == 1) return pad(v.text, p);
      std::string out;
      utf8_append(out, static_cast<char32_t>(*integer_of(v, false, p)));
      return pad(out, p);
    }
    default: {
      // The constructor admits a fixed set of conversions, so only e, E, f, F, g and G get here. A
      // JSON bool counts as 1 or 0, while text raises TypeError.
      double real;
      if (v.kind == FieldValue::Real) real = v.real;
      else if (v.kind == FieldValue::Integer) real = static_cast<double>(v.integer);
      else if (v.kind == FieldValue::Value && v.json->is_number()) real = v.json->to_number<double>();
      else if (v.kind == FieldValue::Value && v.json->is_bool()) real = v.json->get_bool() ? 1 : 0;
      else throw TypeError("must be real number, not " + std::string(type_name(v)));
      return format_real(real, p);
    }
  }
}

FieldValue field_of(const LogRecord& record, const std::string& key) {
  FieldValue v;
  auto text = [&](std::string s) { v.kind = FieldValue::Text, v.text = std::move(s); };
  auto integer = [&](long long i) { v.kind = FieldValue::Integer, v.integer = i; };
  auto real = [&](double d) { v.kind = FieldValue::Real, v.real = d; };
  if (key == "name") text(record.name);
  else if (key == "levelname") text(record.levelname);
  else if (key == "levelno") integer(record.levelno);
  else if (key == "message") text(record.message.value_or(record.get_message()));
  else if (key == "msg") text(record.msg);
  else if (key == "asctime" && record.asctime) text(*record.asctime);
  else if (key == "msecs") real(record.msecs);
  else if (key == "created") real(record.created);
  else if (key == "relativeCreated") real(record.relative_created);
  else if (key == "thread") integer(static_cast<long long>(record.thread));
  else if (key == "process") integer(record.process);
  else if (key == "exc_text") text(record.exc_text.value_or("None"));
  else if (key == "stack_info") text(record.stack_info.value_or("None"));
  else if (const Json* extra = record.extra.if_contains(key)) v.kind = FieldValue::Value, v.json = extra;
  else throw ValueError("Formatting field not found in record: '" + key + "'");
  return v;
}

// Whole seconds are cut, not rounded, so that the date agrees with msecs.
SystemTime floored_time(const LogRecord& record) {
  return SystemTime(std::chrono::floor<std::chrono::microseconds>(record.time));
}

std::string default_time(const LogRecord& record, TimeZone zone) {
  // The milliseconds are padded to three digits, so 7 gives ",007" after the seconds.
  return host::strftime("%Y-%m-%d %H:%M:%S", floored_time(record), zone) +
         fmt::format(",{:03d}", static_cast<int>(record.msecs));
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(pthread_self()); }

// getpid() is a system call; the id is kept and renewed in a forked child.
std::atomic<std::int64_t> cached_pid{0};

std::int64_t current_process_id() {
  std::int64_t pid = cached_pid.load(std::memory_order_relaxed);
  // 0 marks an unknown id. Threads that get here together all store the same number, so relaxed
  // ordering is enough.
  if (pid == 0) {
    // The fork handler is registered once, and before the first id is stored, so no id is cached
    // without it. In a child it resets the cache, and the next call asks the system again.
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    pid = static_cast<std::int64_t>(::getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

// ---- levels and exceptions ---------------------------------------------------------------------

// Set once add_level_name was called: until then the standard names need no look-up.
namespace {
std::atomic<bool> logging_custom_level_names{false};
}  // namespace

std::string level_name(int level) {
  // The common case needs no lock. After add_level_name even a standard level may have a new name,
  // so the maps are then consulted for all levels. The acquire pairs with the release in
  // add_level_name.
  if (!logging_custom_level_names.load(std::memory_order_acquire)) {
    switch (level) {
      case LogLevel::CRITICAL: return "CRITICAL";
      case LogLevel::ERROR: return "ERROR";
      case LogLevel::WARNING: return "WARNING";
      case LogLevel::INFO: return "INFO";
      case LogLevel::DEBUG: return "DEBUG";
      case LogLevel::NOTSET: return "NOTSET";
      default: break;
    }
  }
  LevelNames& names = level_names();
  std::lock_guard guard(names.lock);
  auto it = names.by_level.find(level);
  // A level without a name is shown by its number, for example "Level 25".
  return it != names.by_level.end() ? it->second : "Level " + std::to_string(level);
}

// Matching is exact, so "info" is not found unless it was added. An unknown name gives nullopt and
// leaves the choice of an error to the caller.
std::optional<int> level_from_name(std::string_view name) {
  LevelNames& names = level_names();
  std::lock_guard guard(names.lock);
  auto it = names.by_name.find(name);
  if (it == names.by_name.end()) return std::nullopt;
  return it->second;
}

// Renaming a level replaces its entry in by_level, but the old name stays in by_name. After INFO
// is renamed to "NOTICE", both "INFO" and "NOTICE" still lead to the same level.
void add_level_name(int level, std::string_view name) {
  LevelNames& names = level_names();
  std::lock_guard guard(names.lock);
  names.by_level[level] = std::string(name);
  names.by_name[std::string(name)] = level;
  logging_custom_level_names.store(true, std::memory_order_release);
}

std::string format_exception_text(const std::exception_ptr& error) {
  std::vector<ChainLink> chain;  // outermost first
  // The limit of 64 links bounds the output and also ends a chain that leads back to itself. A
  // null error leaves the chain empty, and the result is an empty string.
  for (std::exception_ptr current = error; current && chain.size() < 64; current = chain.back().cause)
    chain.push_back(describe_one(current));
  std::string out;
  // Printed from the innermost cause outwards. Each entry ends with a newline, so the one that
  // begins the joining sentence leaves a blank line between them.
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (!out.empty()) out += "\nThe above exception was the direct cause of the following exception:\n\n";
    // The next link in the chain is this error's cause. The innermost entry has none after it and
    // keeps its whole message.
    const std::string message = i + 1 < chain.size() ? own_words(chain[i].message, chain[i + 1].text) : chain[i].message;
    out += message.empty() ? chain[i].kind + "\n" : chain[i].kind + ": " + message + "\n";
  }
  return out;
}

namespace {
class FunctionFilter : public LogFilter {
 public:
  explicit FunctionFilter(std::function<bool(LogRecord&)> fn) : fn_(std::move(fn)) {}
  bool filter(LogRecord& record) override { return fn_(record); }

 private:
  std::function<bool(LogRecord&)> fn_;
};
}  // namespace

// Each call makes a new object, and remove_filter compares pointers, so a caller who wants to take
// the filter off again must keep the returned one.
std::shared_ptr<LogFilter> make_filter(std::function<bool(LogRecord&)> fn) {
  return std::make_shared<FunctionFilter>(std::move(fn));
}

// ---- Formatter ---------------------------------------------------------------------------------

struct Formatter::Template {
  // In the order of the format, each with the literal text that precedes its placeholder.
  std::vector<Segment> segments;
  // Literal text after the last placeholder; empty when the format ends with one.
  std::string tail;
  bool uses_time = false;
};

Formatter::Formatter() : Formatter("%(message)s") {}

// Parses the format once, so that a malformed one raises ValueError here and not at the first
// record. "%(levelname)-8s|%(message)s" becomes two segments: the first has an empty literal, the
// flag '-' and width 8, the second has the literal "|". The tail stays empty.
Formatter::Formatter(std::string format, std::optional<std::string> date_format, TimeZone zone)
    : format_(std::move(format)), date_format_(std::move(date_format)), zone_(zone) {
  auto parsed = std::make_shared<Template>();
  std::string literal;
  bool any_field = false;
  // Views the member, not the parameter, which has been moved from by now.
  const std::string_view f = format_;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      literal.push_back(f[i++]);
      continue;
    }
    // A doubled '%' is a literal percent sign and has to be recognised before the test for '('
    // rejects it.
    if (i + 1 < f.size() && f[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    // Only named placeholders are accepted; a bare "%s" is refused.
    if (i + 1 >= f.size() || f[i + 1] != '(') invalid_format(format_);
    const std::size_t close = f.find(')', i + 2);
    if (close == std::string_view::npos) invalid_format(format_);
    Placeholder p;
    p.key = std::string(f.substr(i + 2, close - i - 2));
    std::size_t k = close + 1;
    while (k < f.size() && std::string_view("#0+ -").find(f[k]) != std::string_view::npos) p.flags.push_back(f[k++]);
    auto number = [&]() {
      // Returns -1 when there are no digits, which tells an absent width from a width of 0.
      int n = -1;
      while (k < f.size() && f[k] >= '0' && f[k] <= '9') n = (n < 0 ? 0 : n * 10) + (f[k++] - '0');
      return n;
    };
    p.width = number();
    if (k < f.size() && f[k] == '.') {
      ++k;
      // A point without digits means precision 0, so "%(msecs).f" shows no decimals.
      p.precision = std::max(0, number());
    }
    if (k >= f.size() || std::string_view("diouxXeEfFgGcrsa").find(f[k]) == std::string_view::npos)
      invalid_format(format_);
    p.conversion = f[k];
    // The word-character rule of field names.
    if (!p.key.empty() && std::all_of(p.key.begin(), p.key.end(), [](char c) {
          // A key with other characters, such as a blank, is still stored as a segment, but does
          // not count as the field that a format must have. The cast keeps isalnum within its
          // domain for bytes above 0x7F.
          return c == '_' || std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
        }))
      any_field = true;
    if (p.key == "asctime") parsed->uses_time = true;
    parsed->segments.push_back({std::move(literal), std::move(p)});
    // A moved-from string holds an unspecified value, so it is emptied before the next literal is
    // gathered.
    literal.clear();
    i = k + 1;
  }
  // Plain text without a usable field is refused, since every record would give the same line.
  if (!any_field) invalid_format(format_);
  parsed->tail = std::move(literal);
  template_ = std::move(parsed);
}

Formatter::~Formatter() = default;

bool Formatter::uses_time() const noexcept { return template_->uses_time; }

// With a date format of the caller's own, the milliseconds are not appended; only the default form
// has them.
std::string Formatter::format_time(const LogRecord& record, const std::optional<std::string>& date_format) const {
  if (!date_format) return default_time(record, zone_);
  return host::strftime(*date_format, floored_time(record), zone_);
}

std::string Formatter::format_exception(const std::exception_ptr& error) const {
  std::string text = format_exception_text(error);
  // Drops the final newline because format() puts its own line breaks around this text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Formatter::format_message(const LogRecord& record) const {
  std::string out;
  for (const Segment& segment : template_->segments) {
    out += segment.literal;
    // field_of throws for a key the record lacks. Inside emit, Handler::handle catches that and
    // reports it, so one bad field costs the line but not the program.
    out += convert(field_of(record, segment.field->key), *segment.field);
  }
  out += template_->tail;
  return out;
}

// The order matters: message and asctime are stored first because format_message reads them back
// through field_of. Both are renewed by each formatter, whereas the exception text is kept from
// the first.
std::string Formatter::format(LogRecord& record) const {
  record.message = record.get_message();
  if (uses_time()) record.asctime = format_time(record, date_format_);
  std::string s = format_message(record);
  // Kept on the record, so several handlers render the chain only once. A later formatter
  // therefore shows the text the first one made, even if its own format_exception differs.
  if (record.exc_info && !record.exc_text) record.exc_text = format_exception(record.exc_info);
  if (record.exc_text && !record.exc_text->empty()) {
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    s += *record.exc_text;
  }
  if (record.stack_info && !record.stack_info->empty()) {
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    s += *record.stack_info;
  }
  return s;
}

// ---- Handlers ------------------------------------------------------------------------------------

Handler::Handler(int level) : level_(level) {}
Handler::~Handler() = default;

// Returns a shared copy, so a formatter in use stays alive if set_formatter replaces it meanwhile.
std::shared_ptr<Formatter> Handler::formatter() const {
  std::lock_guard guard(config_lock_);
  return formatter_;
}

void Handler::set_formatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard guard(config_lock_);
  formatter_ = std::move(formatter);
}

void Handler::add_filter(std::shared_ptr<LogFilter> filter) {
  std::lock_guard guard(config_lock_);
  // Compared by pointer: adding the same filter twice has no effect, while two equal filters in
  // separate objects both stay.
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(std::move(filter));
}

void Handler::remove_filter(const std::shared_ptr<LogFilter>& filter) {
  std::lock_guard guard(config_lock_);
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

bool Handler::handle(LogRecord& record) {
  std::vector<std::shared_ptr<LogFilter>> filters;
  {
    std::lock_guard guard(config_lock_);
    // Filters run on a copy and without config_lock_, so a filter may itself add or remove
    // filters. The first refusal ends the work and returns false; an exception from a filter
    // reaches the caller.
    filters = filters_;
  }
  for (const auto& filter : filters)
    if (!filter->filter(record)) return false;
  // Held for the whole emit, so records do not interleave. It is separate from config_lock_, which
  // format() takes inside emit through formatter().
  std::lock_guard guard(lock_);
  try {
    emit(record);
  } catch (const std::exception&) {
    // A failed write or a bad format must not break the code that logs, so a std::exception is
    // reported and the record still counts as handled. Exceptions of other types pass through.
    handle_error(record, std::current_exception());
  }
  return true;
}

std::string Handler::format(LogRecord& record) const {
  // Renders the bare message for handlers without a formatter, and is kept for the life of the
  // process like the loggers.
  static const Formatter* default_formatter = new Formatter();
  const std::shared_ptr<Formatter> f = formatter();
  return f ? f->format(record) : default_formatter->format(record);
}

void Handler::handle_error(const LogRecord& record, const std::exception_ptr& error) {
  // Goes straight to stderr and not through a logger, since that could lead back to the failing
  // handler.
  std::string text = "--- Logging error ---\n" + format_exception_text(error) +
                     "Message: " + py_repr_string(record.msg) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

StreamHandler::StreamHandler() : file_(stderr) {}
StreamHandler::StreamHandler(std::FILE* file) : file_(file) {}
// Stores the address only, so the stream must outlive the handler. Each constructor sets either
// file_ or stream_, and the other methods choose by testing file_.
StreamHandler::StreamHandler(std::ostream& stream) : stream_(&stream) {}

bool StreamHandler::is_tty() const {
  if (file_) return ::isatty(::fileno(file_)) == 1;
  // An ostream does not reveal its descriptor, so the standard streams are recognised by address.
  // Any other stream counts as no terminal.
  if (stream_ == &std::cout) return ::isatty(STDOUT_FILENO) == 1;
  if (stream_ == &std::cerr || stream_ == &std::clog) return ::isatty(STDERR_FILENO) == 1;
  return false;
}

void StreamHandler::flush() {
  std::lock_guard guard(lock());
  if (file_) std::fflush(file_);
  else stream_->flush();
}

void StreamHandler::set_terminator(std::string terminator) {
  std::lock_guard guard(lock());
  terminator_ = std::move(terminator);
}

void StreamHandler::emit(LogRecord& record) {
  // One write per record keeps lines whole when several processes share the stream.
  std::string line = format(record);
  line += terminator_;
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed after each record so that the last lines are not lost in a buffer if the process
    // dies. The call is made directly, because flush() takes the lock itself.
    std::fflush(file_);
  } else {
    stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_->flush();
  }
}

std::vector<CapturingHandler::Entry> CapturingHandler::entries() const {
  std::lock_guard guard(entries_lock_);
  // Returns a copy, which stays valid while other threads go on logging or clear the list.
  return entries_;
}

std::vector<std::string> CapturingHandler::texts() const {
  std::lock_guard guard(entries_lock_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.text);
  return out;
}

std::vector<std::string> CapturingHandler::messages() const {
  std::lock_guard guard(entries_lock_);
  std::vector<std::string> out;
  // Gives the message as logged, whereas texts() gives the line the formatter made of it.
  for (const Entry& e : entries_) out.push_back(e.record.msg);
  return out;
}

std::size_t CapturingHandler::size() const {
  std::lock_guard guard(entries_lock_);
  return entries_.size();
}

void CapturingHandler::clear() {
  std::lock_guard guard(entries_lock_);
  entries_.clear();
}

void CapturingHandler::emit(LogRecord& record) {
  // Formatted before the list is locked and before the record is copied, so the stored copy
  // includes what the formatter wrote into it. The copy also keeps the record's exception alive
  // until clear().
  std::string text = format(record);
  std::lock_guard guard(entries_lock_);
  entries_.push_back({record, std::move(text)});
}

// ---- Loggers -------------------------------------------------------------------------------------

class LoggerRegistry {
 public:
  static LoggerRegistry& instance() {
    // Never destroyed: loggers are used from static destructors and other threads until exit.
    static LoggerRegistry* registry = new LoggerRegistry();
    return *registry;
  }

  Logger& root() { return *root_; }

  // "root" names the root itself only when asked by name; the root's child of that name is a
  // logger of its own.
  Logger& get(std::string_view name, bool root_by_name = true) {
    if (name.empty() || (root_by_name && name == "root")) return *root_;
    // Held from the search to the insertion, so two threads asking for the same new name get the
    // same logger.
    std::lock_guard guard(lock_);
    auto it = loggers_.find(std::string(name));
    if (it != loggers_.end()) return *it->second;
    // The nearest existing ancestor becomes the parent; existing descendants whose parent sits
    // above the new logger are moved under it.
    Logger* parent = root_;
    // For "a.b.c" this tries "a.b" and then "a", and leaves the root if neither exists. The dot >
    // 0 test stops at a leading dot and keeps dot - 1 from wrapping.
    for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      auto found = loggers_.find(std::string(name.substr(0, dot)));
      if (found != loggers_.end()) {
        parent = found->second.get();
        break;
      }
    }
    std::unique_ptr<Logger> created(new Logger(std::string(name), parent));
    Logger* logger = created.get();
    // The dot keeps a mere namesake out: "ab" is no descendant of "a".
    const std::string prefix = std::string(name) + ".";
    for (auto& [other_name, other] : loggers_) {
      if (other_name.compare(0, prefix.size(), prefix) != 0) continue;
      Logger* other_parent = other->parent();
      // With "a" and "a.b.c" present, creating "a.b" moves "a.b.c" from "a" to it, as the name "a"
      // is shorter. A logger below "a.b.c" keeps its parent, whose name is longer than the new
      // one.
      if (other_parent == root_ || other_parent->name().size() < name.size()) {
        // Other threads walk the parents without this lock, so the link is switched atomically, to
        // a logger that is fully built.
        other->parent_.store(logger, std::memory_order_release);
      }
    }
    loggers_.emplace(std::string(name), std::move(created));
    return *logger;
  }

 private:
  // The root has no parent, which is how get_child recognises it and where the upward walks end.
  // Its WARNING level applies to loggers that have none set on their path.
  LoggerRegistry() : root_(new Logger("root", nullptr)) { root_->set_level(LogLevel::WARNING); }

  std::mutex lock_;
  Logger* root_;
  // Nothing here erases an entry, and the unique_ptr keeps each address fixed when the table
  // grows, so references handed out stay valid.
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers_;
};

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }

int Logger::effective_level() const noexcept {
  for (const Logger* logger = this; logger; logger = logger->parent()) {
    const int level = logger->level();
    // The nearest logger with a level of its own decides; NOTSET means "ask the parent".
    if (level != LogLevel::NOTSET) return level;
  }
  return LogLevel::NOTSET;
}

bool Logger::is_enabled_for(int level) const noexcept { return !disabled() && level >= effective_level(); }

Logger& Logger::get_child(std::string_view suffix) {
  // The root's name is not put before its children's, so the suffix is the whole name. The false
  // lets a child called "root" exist beside the root itself.
  if (parent() == nullptr) return LoggerRegistry::instance().get(suffix, false);
  return LoggerRegistry::instance().get(name_ + "." + std::string(suffix));
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard guard(lock_);
  // A handler added twice would otherwise write each record twice.
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard guard(lock_);
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

void Logger::clear_handlers() {
  std::lock_guard guard(lock_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard guard(lock_);
  // A copy, so that handle() can call the handlers without holding this lock.
  return handlers_;
}

bool Logger::has_handlers() const {
  for (const Logger* logger = this; logger; logger = logger->parent()) {
    if (!logger->handlers().empty()) return true;
    // Stops where handle() would stop, so the answer matches the handlers a record can reach.
    if (!logger->propagate()) break;
  }
  return false;
}

void Logger::add_filter(std::shared_ptr<LogFilter> filter) {
  std::lock_guard guard(lock_);
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(std::move(filter));
}

void Logger::remove_filter(const std::shared_ptr<LogFilter>& filter) {
  std::lock_guard guard(lock_);
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

void Logger::log(int level, const LogOptions& options, std::string_view message) {
  // The level is tested before the message is copied or a record built, which keeps disabled calls
  // cheap.
  if (is_enabled_for(level)) emit_text(level, options, std::string(message));
}

void Logger::exception(LogOptions options, std::string_view message) {
  if (!is_enabled_for(LogLevel::ERROR)) return;
  // Yields the exception being handled, so this belongs in a catch block. Elsewhere it is null,
  // and the record is logged without exception text.
  if (!options.exc_info) options.exc_info = std::current_exception();
  emit_text(LogLevel::ERROR, options, std::string(message));
}

void Logger::emit_text(int level, const LogOptions& options, std::string message) {
  LogRecord record = make_record(level, std::move(message), options);
  handle(record);
}

LogRecord Logger::make_record(int level, std::string message, const LogOptions& options) const {
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.levelname = level_name(level);
  record.msg = std::move(message);
  record.time = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch()).count();
  record.created = static_cast<double>(ns) / 1e9;
  // The integer division cuts to whole milliseconds: 1.234567891 seconds gives 234.
  record.msecs = static_cast<double>((ns % 1'000'000'000) / 1'000'000);
  record.relative_created =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(record.time - start_time()).count()) / 1e6;
  record.thread = current_thread_id();
  record.process = current_process_id();
  record.exc_info = options.exc_info;
  record.stack_info = options.stack_info;
  for (const auto& member : options.extra) {
    if (is_reserved_attribute(std::string_view(member.key())))
      throw KeyError("Attempt to overwrite '" + std::string(member.key()) + "' in LogRecord");
  }
  record.extra = options.extra;
  return record;
}

void Logger::handle(LogRecord& record) {
  if (disabled()) return;
  std::vector<std::shared_ptr<LogFilter>> filters;
  {
    std::lock_guard guard(lock_);
    // Only the filters of the logger that was called are run; those of its ancestors are not
    // consulted for records passed up.
    filters = filters_;
  }
  for (const auto& filter : filters)
    if (!filter->filter(record)) return;

  std::size_t found = 0;
  // An ancestor's level plays no part here: its handlers get the record if their own level admits
  // it. A logger with propagate off still serves its own handlers, then ends the walk.
  for (Logger* logger = this; logger; logger = logger->propagate() ? logger->parent() : nullptr) {
    for (const auto& handler : logger->handlers()) {
      // Counted before the level test, so a handler that declines the record still keeps the last
      // resort silent.
      ++found;
      if (record.levelno >= handler->level()) handler->handle(record);
    }
  }
  // Without any handler on the path, warnings and worse go to stderr as bare messages, and lesser
  // records vanish.
  if (found == 0 && record.levelno >= LogLevel::WARNING) {
    // Never destroyed, like the loggers that may reach it.
    static StreamHandler* last_resort = new StreamHandler(stderr);
    last_resort->handle(record);
  }
}

Logger& get_logger(std::string_view name) { return LoggerRegistry::instance().get(name); }

Logger& root_logger() { return LoggerRegistry::instance().root(); }

}  // namespace host
