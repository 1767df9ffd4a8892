// Name rules for Google models, also the rules of every provider without rules of its own: a name
// must start with a letter or "_" (else a fix prefix goes in front, with a warning), tool names
// keep only [a-zA-Z0-9_-] and at most 63 characters, agent names keep word characters of any
// script and have no length limit.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

namespace tavren_agents::utils::name_preprocessor {

struct NameSettings {
  std::string prefix_fix;
  std::string regex;
};

class GoogleNamePreprocessor : public BaseNamePreprocessor {
 public:
  std::string_view class_name() const noexcept override { return "GoogleNamePreprocessor"; }

  // Name type ("tool", "agent") -> its settings. Read through the instance, so a derived rule set
  // may give other ones.
  virtual const std::map<std::string, NameSettings, std::less<>>& NAME_SETTINGS() const;
  virtual std::size_t CUT_OFF_INDEX() const { return 63; }

  std::string _ensure_name_starts_with_letter_or_underscore(std::string_view prefix_fix, std::string_view name) const;
  // host::KeyError for a name type without settings.
  std::string _common_process(std::string_view name_type, std::string_view name) const;

  std::string sanitize_agent_name(std::string_view name) const override;
  std::string sanitize_tool_name(std::string_view name) const override;
};

}  // namespace tavren_agents::utils::name_preprocessor
