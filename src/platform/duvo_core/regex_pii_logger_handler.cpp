#include "platform/duvo_core/regex_pii_logger_handler.hpp"

#include "host/logging.hpp"

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>

namespace duvo_core {
namespace {

std::size_t count_digits(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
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

// Replaces each match that `accept` approves; the others stay as they were.
template <class Accept>
void replace_matches(std::string& text, const std::regex& pattern, std::string_view mask, Accept accept) {
  std::string out;
  auto last = text.cbegin();
  bool changed = false;
  for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
    const std::string_view found(&*(*it)[0].first, static_cast<std::size_t>((*it)[0].length()));
    if (!accept(found)) continue;
    out.append(last, (*it)[0].first);
    out += mask;
    last = (*it)[0].second;
    changed = true;
  }
  if (!changed) return;
  out.append(last, text.cend());
  text = std::move(out);
}

const std::regex& email_pattern() {
  static const std::regex re(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})");
  return re;
}
// 13 to 19 digits, optionally grouped by single blanks or dashes.
const std::regex& card_pattern() {
  static const std::regex re(R"(\b\d(?:[ -]?\d){12,18}\b)");
  return re;
}
// Social-security style (3-2-4) and 16-digit resident identity numbers.
const std::regex& national_id_pattern() {
  static const std::regex re(R"(\b(?:\d{3}-\d{2}-\d{4}|\d{16})\b)");
  return re;
}
// International (+cc ...), trunk-prefixed (0...) and 3-3-4 grouped numbers.
const std::regex& phone_pattern() {
  static const std::regex re(
      R"((?:\+\d{1,3}[ .-]?|\b0|\(\d{1,4}\)[ .-]?)(?:\(?\d{1,4}\)?[ .-]?){1,5}\d{2,4}\b|\b\d{3}[ .-]\d{3}[ .-]\d{4}\b)");
  return re;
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

class PiiMaskingFilter : public host::LogFilter {
 public:
  bool filter(host::LogRecord& record) override {
    record.msg = mask_pii(record.msg);
    for (auto& member : record.extra) mask_json_strings(member.value());
    return true;
  }
};

}  // namespace

std::string mask_pii(std::string_view text) {
  const bool has_at = text.find('@') != std::string_view::npos;
  if (!has_at && count_digits(text) < 9) return std::string(text);
  std::string out(text);
  if (has_at) replace_matches(out, email_pattern(), EMAIL_MASK, [](std::string_view) { return true; });
  replace_matches(out, card_pattern(), CARD_MASK, [](std::string_view found) { return passes_luhn(digits_of(found)); });
  replace_matches(out, national_id_pattern(), NATIONAL_ID_MASK, [](std::string_view) { return true; });
  replace_matches(out, phone_pattern(), PHONE_MASK, [](std::string_view found) {
    const std::size_t n = count_digits(found);
    return n >= 9 && n <= 15;
  });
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
