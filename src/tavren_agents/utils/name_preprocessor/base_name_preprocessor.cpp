#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include <limits>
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
    return hit != negated;
  }
};

struct Pattern {
  Atom atom;
  std::size_t min = 1;
  std::size_t max = 1;
};

[[noreturn]] void unsupported(std::u32string_view regex) {
  throw host::ValueError("Unsupported name pattern: " + host::utf8_encode(regex));
}

// Reads an escape after "\" at `i`; fills `atom` for the class escapes, else returns the literal.
std::optional<char32_t> read_escape(std::u32string_view p, std::size_t& i, Atom& atom, bool in_class) {
  if (i >= p.size()) unsupported(p);
  char32_t c = p[i++];
  switch (c) {
    case U'w': atom.word = true; return std::nullopt;
    case U'd': atom.digit = true; return std::nullopt;
    case U's': atom.space = true; return std::nullopt;
    case U'W':
    case U'D':
    case U'S':
      if (in_class) unsupported(p);
      atom.negated = true;
      atom.word = c == U'W';
      atom.digit = c == U'D';
      atom.space = c == U'S';
      return std::nullopt;
    default:
      if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) unsupported(p);
      return c;
  }
}

std::size_t read_number(std::u32string_view p, std::size_t& i) {
  std::size_t start = i, n = 0;
  while (i < p.size() && p[i] >= U'0' && p[i] <= U'9') n = n * 10 + (p[i++] - U'0');
  if (i == start) unsupported(p);
  return n;
}

Pattern parse(std::u32string_view p) {
  Pattern pattern;
  std::size_t i = 0;
  if (p.empty()) unsupported(p);
  if (p[i] == U'[') {
    ++i;
    if (i < p.size() && p[i] == U'^') {
      pattern.atom.negated = true;
      ++i;
    }
    bool first = true;
    while (i < p.size() && (p[i] != U']' || first)) {
      first = false;
      char32_t lo;
      if (p[i] == U'\\') {
        ++i;
        auto lit = read_escape(p, i, pattern.atom, true);
        if (!lit) continue;
        lo = *lit;
      } else {
        lo = p[i++];
      }
      char32_t hi = lo;
      if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
        ++i;
        hi = p[i] == U'\\' ? (++i, p.at(i++)) : p[i++];
        if (hi < lo) unsupported(p);
      }
      pattern.atom.ranges.push_back({lo, hi});
    }
    if (i >= p.size()) unsupported(p);
    ++i;  // "]"
  } else if (p[i] == U'\\') {
    ++i;
    if (auto lit = read_escape(p, i, pattern.atom, false)) pattern.atom.ranges.push_back({*lit, *lit});
  } else {
    static constexpr std::u32string_view kSpecial = U"()|.^$*+?{}";
    if (kSpecial.find(p[i]) != std::u32string_view::npos) unsupported(p);
    pattern.atom.ranges.push_back({p[i], p[i]});
    ++i;
  }
  if (i < p.size()) {
    constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
    if (p[i] == U'+') {
      pattern.max = kMany;
      ++i;
    } else if (p[i] == U'*') {
      // An empty match would replace between every character; names never need that.
      unsupported(p);
    } else if (p[i] == U'{') {
      ++i;
      pattern.min = read_number(p, i);
      pattern.max = pattern.min;
      if (i < p.size() && p[i] == U',') {
        ++i;
        pattern.max = i < p.size() && p[i] == U'}' ? kMany : read_number(p, i);
      }
      if (i >= p.size() || p[i] != U'}' || pattern.min == 0 || pattern.max < pattern.min) unsupported(p);
      ++i;
    }
  }
  if (i != p.size()) unsupported(p);
  return pattern;
}

}  // namespace

std::string BaseNamePreprocessor::regex_substitute(std::string_view name, std::string_view regex,
                                                   std::string_view replacement) const {
  const std::u32string pattern_text = host::utf8_decode(regex);
  const Pattern pattern = parse(pattern_text);
  const std::u32string text = host::utf8_decode(name);
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = 0;
    while (i + run < text.size() && run < pattern.max && pattern.atom.matches(text[i + run])) ++run;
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

std::string BaseNamePreprocessor::clean_up_name(std::string_view name) const {
  std::string collapsed = regex_substitute(name, "_{2,}", "_");
  while (!collapsed.empty() && collapsed.back() == '_') collapsed.pop_back();
  return collapsed.empty() ? std::string("_") : collapsed;
}

}  // namespace tavren_agents::utils::name_preprocessor
