/*
 * Replaces pattern matches in names and tidies their underscores. regex_substitute first looks the
 * pattern up by its exact spelling among three known ones and scans for those by hand; another
 * spelling goes to ICU. Both ways take UTF-8 text and insert the replacement as it stands.
 * clean_up_name builds on the same substitution.
 */
#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "host/errors.hpp"
#include "host/unicode.hpp"

namespace tavren_agents::utils::name_preprocessor {
namespace {

// One atom of the pattern subset: a set of code points, possibly negated.
struct Atom {
  struct Range {
    char32_t first;
    char32_t last;
  };
  std::vector<Range> ranges;
  bool word = false;      // \w
  bool digit = false;     // \d
  bool space = false;     // \s
  bool negated = false;

  bool matches(char32_t c) const {
    bool hit = (word && host::is_word_char(c)) || (digit && c >= U'0' && c <= U'9') || (space && host::is_space(c));
    for (const auto& r : ranges) hit = hit || (c >= r.first && c <= r.last);
    // Negation flips the joined result: for [^a-zA-Z0-9_-] a dot lies in no range and so matches,
    // while "a" does not.
    return hit != negated;
  }
};

// One atom taken min to max times in a row, as many as possible. min must be at least 1, or
// substitute_fixed would stop advancing on an empty run.
struct Pattern {
  Atom atom;
  std::size_t min = 1;
  std::size_t max = 1;
};

// The patterns of the library's own rule sets, matched by hand: they run for every tool of every
// agent at each compilation, and their classes are exactly the ones the rules describe.
std::optional<Pattern> fixed_pattern(std::string_view regex) {
  constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
  Pattern pattern;
  if (regex == "[^a-zA-Z0-9_-]") {
    pattern.atom.negated = true;
    pattern.atom.ranges = {{U'a', U'z'}, {U'A', U'Z'}, {U'0', U'9'}, {U'_', U'_'}, {U'-', U'-'}};
  } else if (regex == "\\W") {
    pattern.atom.negated = true;
    pattern.atom.word = true;
  } else if (regex == "_{2,}") {
    pattern.atom.ranges = {{U'_', U'_'}};
    pattern.min = 2;
    pattern.max = kMany;
  } else {
    return std::nullopt;
  }
  return pattern;
}

std::string substitute_fixed(std::string_view name, const Pattern& pattern, std::string_view replacement) {
  // Decoded first so that a character of several bytes counts once and gets one replacement.
  const std::u32string text = host::utf8_decode(name);
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = 0;
    while (i + run < text.size() && run < pattern.max && pattern.atom.matches(text[i + run])) ++run;
    // With _{2,}, "a___b" has a run of 3 at index 1: one replacement goes out and the scan resumes
    // at "b". With max 1, two dots in a row get two replacements.
    if (run >= pattern.min) {
      out.append(replacement);
      i += run;
    } else {
      host::utf8_append(out, text[i]);
      ++i;
    }
  }
  return out;
}

// Any other pattern (a derived rule set's) goes to ICU's regular expressions; the replacement is
// still taken literally.
std::string substitute_general(std::string_view name, std::string_view regex, std::string_view replacement) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  const icu::UnicodeString pattern_text = icu::UnicodeString::fromUTF8(icu::StringPiece(regex.data(), static_cast<std::int32_t>(regex.size())));
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(pattern_text, parse_error, status));
  if (U_FAILURE(status)) throw host::ValueError("Invalid name pattern: " + std::string(regex));
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // The matcher refers to text without copying it, so text must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  const icu::UnicodeString literal =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<std::int32_t>(replacement.size())));
  icu::UnicodeString out;
  // End of the previous match in UTF-16 units; the text from here to the next match is copied
  // unchanged.
  std::int32_t last = 0;
  while (U_SUCCESS(status) && matcher->find(status)) {
    const std::int32_t start = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    out.append(text, last, start - last);
    out.append(literal);
    last = end;
  }
  // A failure during matching also ends the loop, so without this check a half-replaced name would
  // be returned.
  if (U_FAILURE(status)) throw host::ValueError("Invalid name pattern: " + std::string(regex));
  out.append(text, last, text.length() - last);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace

std::string BaseNamePreprocessor::regex_substitute(std::string_view name, std::string_view regex,
                                                   std::string_view replacement) const {
  if (const auto pattern = fixed_pattern(regex)) return substitute_fixed(name, *pattern, replacement);
  return substitute_general(name, regex, replacement);
}

std::string BaseNamePreprocessor::clean_up_name(std::string_view name) const {
  // "__a__b__" becomes "_a_b_" and then "_a_b": a leading underscore stays. "___" is stripped to
  // nothing and returned as "_", so the result is never empty.
  std::string collapsed = regex_substitute(name, "_{2,}", "_");
  while (!collapsed.empty() && collapsed.back() == '_') collapsed.pop_back();
  return collapsed.empty() ? std::string("_") : collapsed;
}

}  // namespace tavren_agents::utils::name_preprocessor
