// The shared steps of every provider's name rules, and the two operations each rule set defines.
//
// regex_substitute replaces every non-overlapping match of a regular expression, left to right,
// by `replacement` taken literally. The library's own patterns ("[^a-zA-Z0-9_-]", "\W", "_{2,}")
// are matched by hand, counting Unicode code points, "\w" meaning letters, numbers of every script
// and "_"; any other pattern, as a derived rule set may use, is an ICU regular expression.
#pragma once

#include <string>
#include <string_view>

namespace tavren_agents::utils::name_preprocessor {

class BaseNamePreprocessor {
 public:
  virtual ~BaseNamePreprocessor() = default;

  virtual std::string_view class_name() const noexcept { return "BaseNamePreprocessor"; }

  // host::ValueError for a pattern that is no valid regular expression.
  std::string regex_substitute(std::string_view name, std::string_view regex, std::string_view replacement) const;
  // Runs of "_" become one, trailing "_" go; never empty ("_" at least).
  std::string clean_up_name(std::string_view name) const;

  // Pure, with no base body: a rule set that lacks them cannot be built, so no call can reach a
  // missing one.
  virtual std::string sanitize_agent_name(std::string_view name) const = 0;
  virtual std::string sanitize_tool_name(std::string_view name) const = 0;
};

}  // namespace tavren_agents::utils::name_preprocessor
