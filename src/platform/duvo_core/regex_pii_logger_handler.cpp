#include "platform/duvo_core/regex_pii_logger_handler.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"

#include <mutex>
#include <optional>
#include <set>

namespace duvo_core {
namespace {

// Hand-written scanners rather than std::regex: they run on every record of a masked logger.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }
bool is_local_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool is_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

std::size_t count_digits(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_digit(c) ? 1 : 0;
  return n;
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_digit(c)) out += c;
  return out;
}

bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// The length of the longest prefix of `run` that is a domain: labels of [A-Za-z0-9-] separated by
// single dots, the last one two or more letters. 0 when there is none.
std::size_t domain_length(std::string_view run) {
  for (std::size_t end = run.size(); end > 0; --end) {
    const std::string_view domain = run.substr(0, end);
    const auto dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) continue;
    bool ok = true;
    for (std::size_t i = dot + 1; i < domain.size() && ok; ++i) ok = is_letter(domain[i]);
    for (std::size_t i = 0; i < dot && ok; ++i) ok = domain[i] != '.' || (i > 0 && domain[i - 1] != '.');
    if (ok && domain[dot - 1] != '.') return end;
  }
  return 0;
}

void mask_emails(std::string& text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > copied && is_local_char(text[begin - 1])) --begin;
    if (begin == at) continue;
    std::size_t run_end = at + 1;
    while (run_end < text.size() && is_domain_char(text[run_end])) ++run_end;
    const std::size_t length = domain_length(std::string_view(text).substr(at + 1, run_end - at - 1));
    if (length == 0) continue;
    out.append(text, copied, begin - copied);
    out += EMAIL_MASK;
    copied = at + 1 + length;
    at = copied - 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

bool is_grouped_3_3_4(std::string_view span) {
  return span.size() == 12 && (span[3] == ' ' || span[3] == '-' || span[3] == '.') && span[7] == span[3] &&
         count_digits(span) == 10;
}

// An Indonesian tax number (NPWP) in its dotted form, 99.999.999.9-999.999. Told by its shape
// alone, it is masked whatever digit it starts with; no other rule would catch it reliably.
bool is_dotted_tax_number(std::string_view span) {
  constexpr std::string_view shape = "99.999.999.9-999.999";
  if (span.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '9' ? !is_digit(span[i]) : span[i] != shape[i]) return false;
  return true;
}

// The mask for one run of digits, grouping separators and parentheses, or nothing.
std::optional<std::string_view> classify_number(std::string_view span) {
  if (is_dotted_tax_number(span)) return TAX_ID_MASK;
  const std::size_t digits = count_digits(span);
  const bool card_separators = span.find_first_of("().+") == std::string_view::npos;
  if (digits >= 13 && digits <= 19 && card_separators && passes_luhn(digits_of(span))) return CARD_MASK;
  const bool ssn = span.size() == 11 && span[3] == '-' && span[6] == '-' && digits == 9;
  if (ssn || (digits == 16 && span.size() == 16)) return NATIONAL_ID_MASK;
  const bool phone_shape = span[0] == '+' || span[0] == '(' || span[0] == '0' || is_grouped_3_3_4(span);
  if (digits >= 9 && digits <= 15 && phone_shape) return PHONE_MASK;
  return std::nullopt;
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a UUID (8-4-4-4-12 hex digits, as task, thread and session ids are written) starts at
// `at`, standing apart from letters and digits: its groups of digits are no number.
bool uuid_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kLength = 36;
  if (at + kLength > text.size() || (at > 0 && is_alnum(text[at - 1])) ||
      (at + kLength < text.size() && is_alnum(text[at + kLength])))
    return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[at + i] != '-' : !is_hex_digit(text[at + i])) return false;
  }
  return true;
}

// Runs of digits joined by single blanks, dashes or dots, with an optional leading "+" and
// parenthesised groups, standing apart from letters and other digits; UUIDs are passed over.
void mask_numbers(std::string& text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (uuid_at(text, i)) {
      i += 36;
      continue;
    }
    const char c = text[i];
    const bool can_start = is_digit(c) || ((c == '+' || c == '(') && i + 1 < text.size() && is_digit(text[i + 1]));
    if (!can_start || (i > 0 && (is_alnum(text[i - 1]) || text[i - 1] == '+' || text[i - 1] == '.'))) {
      ++i;
      continue;
    }
    std::size_t end = i + (c == '+' || c == '(' ? 1 : 0);
    std::size_t last_digit = end;
    bool open_paren = c == '(';
    while (end < text.size()) {
      const char d = text[end];
      if (is_digit(d)) {
        last_digit = ++end;
      } else if (d == ')' && open_paren) {
        open_paren = false;
        last_digit = ++end;
      } else if ((d == ' ' || d == '-' || d == '.') && end + 1 < text.size() &&
                 (is_digit(text[end + 1]) || (text[end + 1] == '(' && !open_paren))) {
        ++end;
      } else if (d == '(' && !open_paren && end + 1 < text.size() && is_digit(text[end + 1])) {
        open_paren = true;
        ++end;
      } else {
        break;
      }
    }
    const std::size_t span_end = last_digit;
    const bool apart = span_end >= text.size() || !is_alnum(text[span_end]);
    const auto mask = apart ? classify_number(std::string_view(text).substr(i, span_end - i)) : std::nullopt;
    if (mask) {
      out.append(text, copied, i - copied);
      out += *mask;
      copied = span_end;
    }
    i = span_end > i ? span_end : i + 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void mask_json_strings(host::Json& value) {
  if (auto* text = value.if_string()) {
    std::string masked = mask_pii(*text);
    if (masked != std::string_view(*text)) *text = masked;
  } else if (auto* array = value.if_array()) {
    for (auto& item : *array) mask_json_strings(item);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) mask_json_strings(member.value());
  }
}

// The exception's texts are rendered here, once, and masked on the record, so that every
// formatter writes the masked renderings; the exception itself stays as thrown for the handlers
// that inspect it. A record without an exception or a stack costs two tests.
void mask_exception_and_stack(host::LogRecord& record) {
  if (record.exc_info) {
    // Never destroyed, as records may come from other files' static destructors; const, so one
    // serves every thread.
    static const host::Formatter* plain = new host::Formatter();
    record.exc_message = mask_pii(record.exc_message ? *record.exc_message : host::describe(record.exc_info));
    record.exc_text = mask_pii(record.exc_text ? *record.exc_text : plain->format_exception(record.exc_info));
  }
  if (record.stack_info) record.stack_info = mask_pii(*record.stack_info);
}

class PiiMaskingFilter : public host::LogFilter {
 public:
  bool filter(host::LogRecord& record) override {
    record.msg = mask_pii(record.msg);
    for (auto& member : record.extra) mask_json_strings(member.value());
    mask_exception_and_stack(record);
    return true;
  }
};

}  // namespace

std::string mask_pii(std::string_view text) {
  std::string out(text);
  if (text.find('@') != std::string_view::npos) mask_emails(out);
  if (count_digits(out) >= 9) mask_numbers(out);
  return out;
}

void init_regex_pii_logging_handler(std::optional<std::string_view> logger_name, bool pii_regex_process_enabled) {
  if (!pii_regex_process_enabled) return;
  static std::mutex lock;
  static std::set<std::string, std::less<>> installed;
  const std::string name(logger_name.value_or(std::string_view{}));
  std::lock_guard guard(lock);
  if (!installed.insert(name).second) return;
  host::get_logger(name).add_filter(std::make_shared<PiiMaskingFilter>());
}

}  // namespace duvo_core
