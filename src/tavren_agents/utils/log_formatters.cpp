#include "tavren_agents/utils/log_formatters.hpp"

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/timefmt.hpp"
#include "host/unicode.hpp"

#include <algorithm>

namespace tavren_agents::utils {
namespace {

bool is_standard_attribute(std::string_view name) {
  return std::find(STANDARD_RECORD_ATTRIBUTES.begin(), STANDARD_RECORD_ATTRIBUTES.end(), name) !=
         STANDARD_RECORD_ATTRIBUTES.end();
}

std::string cut_message(const std::string& message) {
  // Byte length bounds the code-point length, so short messages skip the count.
  if (message.size() <= MAX_MESSAGE_LENGTH || host::utf8_length(message) <= MAX_MESSAGE_LENGTH) return message;
  std::string cut(host::utf8_prefix(message, MAX_MESSAGE_LENGTH));
  cut += TRUNCATED_MESSAGE;
  return cut;
}

// A colour code as it stands inside a JSON string when written as JSON escapes.
std::string log_formatters_escaped_color(std::string_view color) {
  std::string out;
  for (const char c : color) {
    if (c == '\x1b') out += "\\u001b";
    else out += c;
  }
  return out;
}

// Wraps the value of every member named "message" whose value is a string, at any depth, in the
// colour: "message":<blanks>"<content>" becomes "message": "<colour><content><reset>", the codes
// raw or escaped.
std::string colorize_messages(const std::string& line, std::string_view raw_color, bool escaped) {
  const std::string color = escaped ? log_formatters_escaped_color(raw_color) : std::string(raw_color);
  const std::string reset = escaped ? log_formatters_escaped_color(ansi::RESET) : std::string(ansi::RESET);
  static constexpr std::string_view key = "\"message\":";
  std::string out;
  out.reserve(line.size() + 16);
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = line.find(key, pos);
    if (found == std::string::npos) break;
    std::size_t i = found + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] != '"') {
      out.append(line, pos, i - pos);
      pos = i;
      continue;
    }
    const std::size_t content = i + 1;
    std::size_t end = content;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    if (end >= line.size()) break;
    out.append(line, pos, found - pos);
    out += "\"message\": \"";
    out += color;
    out.append(line, content, end - content);
    out += reset;
    out += '"';
    pos = end + 1;
  }
  out.append(line, pos, std::string::npos);
  return out;
}

const host::PyJsonOptions& log_formatters_json_options() {
  static const host::PyJsonOptions options = [] {
    host::PyJsonOptions o;
    o.ensure_ascii = false;
    return o;
  }();
  return options;
}

// Whether an extra field would take one of the line's fixed keys, which only the object form
// places right.
bool log_formatters_has_fixed_key_in_extra(const host::LogRecord& record) {
  static constexpr std::string_view fixed[] = {"level", "timestamp", "message", "error", "asctime"};
  for (const auto& member : record.extra)
    if (std::find(std::begin(fixed), std::end(fixed), std::string_view(member.key())) != std::end(fixed)) return true;
  return false;
}

}  // namespace

std::string_view log_color(int levelno) noexcept {
  for (const auto& [level, color] : LOG_COLORS)
    if (level == levelno) return color;
  return ansi::WHITE;
}

std::string strip_sgr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<host::JsonObject> StandardizedFormatter::_extract_error_info(const host::LogRecord& record) {
  if (const auto* error = host::find(record.extra, "error"); error && error->is_object()) return error->get_object();
  if (!record.exc_info) return std::nullopt;
  host::JsonObject info;
  info["message"] = record.exc_message ? *record.exc_message : host::describe(record.exc_info);
  info["code"] = "EXCEPTION";
  // The cached trace lacks the last line break that the full rendering ends with.
  info["stacktrace"] = record.exc_text ? *record.exc_text + '\n' : host::format_exception_text(record.exc_info);
  return info;
}

std::string StandardizedFormatter::format(host::LogRecord& record) const {
  std::string text = log_formatters_has_fixed_key_in_extra(record) ? format_through_object(record) : format_direct(record);
  if (colour_ == JsonMessageColour::none) return text;
  return colorize_messages(text, log_color(record.levelno), colour_ == JsonMessageColour::escaped);
}

// The general form: the line as an object, where extra fields may take the place of the fixed keys.
std::string StandardizedFormatter::format_through_object(host::LogRecord& record) const {
  host::JsonObject line;
  line.reserve(4 + record.extra.size());
  line["level"] = record.levelname;
  line["timestamp"] = host::iso8601_utc(record.time);
  line["message"] = cut_message(record.get_message());
  if (record.levelno >= host::LogLevel::ERROR) {
    if (auto error = _extract_error_info(record); error && !error->empty()) line["error"] = std::move(*error);
  }
  for (const auto& member : record.extra)
    if (!is_standard_attribute(member.key())) line[member.key()] = member.value();
  // Attributes a text formatter set on the record after the caller's extra fields.
  if (record.message) line["message"] = *record.message;
  if (record.asctime) line["asctime"] = *record.asctime;
  return host::py_json_dumps(line, log_formatters_json_options());
}

// The same text written straight out, for records whose extra fields take no fixed key: no
// object is built and the message is not copied.
std::string StandardizedFormatter::format_direct(host::LogRecord& record) const {
  const host::PyJsonOptions& options = log_formatters_json_options();
  const std::string_view message = record.message ? std::string_view(*record.message) : std::string_view(record.msg);
  std::string text;
  text.reserve(96 + record.levelname.size() + message.size());
  text += "{\"level\": ";
  host::py_json_string_into(text, record.levelname, options);
  text += ", \"timestamp\": \"";
  host::iso8601_utc_into(text, record.time);
  text += "\", \"message\": ";
  if (!record.message && message.size() > MAX_MESSAGE_LENGTH) {
    host::py_json_string_into(text, cut_message(record.msg), options);
  } else {
    host::py_json_string_into(text, message, options);
  }
  if (record.levelno >= host::LogLevel::ERROR) {
    if (auto error = _extract_error_info(record); error && !error->empty()) {
      text += ", \"error\": ";
      host::py_json_object_into(text, *error, options);
    }
  }
  for (const auto& member : record.extra) {
    if (is_standard_attribute(member.key())) continue;
    text += ", ";
    host::py_json_string_into(text, member.key(), options);
    text += ": ";
    host::py_json_dumps_into(text, member.value(), options);
  }
  if (record.asctime) {
    text += ", \"asctime\": ";
    host::py_json_string_into(text, *record.asctime, options);
  }
  text += '}';
  return text;
}

ColoredFormatter::ColoredFormatter(std::string log_format, std::optional<std::string> date_format, bool colorize)
    : host::Formatter(colorize ? log_format : strip_sgr(log_format), std::move(date_format)),
      log_format_(std::move(log_format)),
      colorize_(colorize) {}

std::string ColoredFormatter::format(host::LogRecord& record) const {
  if (colorize_) {
    const std::string_view color = log_color(record.levelno);
    std::string wrapped;
    wrapped.reserve(color.size() + record.msg.size() + ansi::RESET.size());
    wrapped += color;
    wrapped += record.msg;
    wrapped += ansi::RESET;
    record.msg = std::move(wrapped);
  }
  return host::Formatter::format(record);
}

}  // namespace tavren_agents::utils
