// The shared steps of every provider's name rules, and the two operations each rule set defines.
//
// Patterns are a small regular-expression subset, enough for the rules of the providers: one
// atom (a bracket class such as "[^a-zA-Z0-9_-]", the escapes "\W" / "\w" / "\d" / "\s", or a
// literal character) with an optional quantifier ("+", "*", "{n,}", "{n}", "{n,m}"). Every
// non-overlapping match, left to right, is replaced by `replacement` taken literally. Lengths and
// classes count Unicode code points; "\w" means letters, numbers of every script and "_".
#pragma once

#include <string>
#include <string_view>

namespace tavren_agents::utils::name_preprocessor {

class BaseNamePreprocessor {
 public:
  virtual ~BaseNamePreprocessor() = default;

  virtual std::string_view class_name() const noexcept { return "BaseNamePreprocessor"; }

  // host::ValueError for a pattern outside the subset above.
  std::string regex_substitute(std::string_view name, std::string_view regex, std::string_view replacement) const;
  // Runs of "_" become one, trailing "_" go; never empty ("_" at least).
  std::string clean_up_name(std::string_view name) const;

  // Pure, with no base body: a rule set that lacks them cannot be built, so no call can reach a
  // missing one.
  virtual std::string sanitize_agent_name(std::string_view name) const = 0;
  virtual std::string sanitize_tool_name(std::string_view name) const = 0;
};

}  // namespace tavren_agents::utils::name_preprocessor
