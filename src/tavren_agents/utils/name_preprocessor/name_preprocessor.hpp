// The name rules of one provider: picks the rule set by exact provider text ("openai" and
// "openai-compatible" take the OpenAI rules, every other text the Google rules) and forwards to
// it. A facade keeps its rule set for life; it is immutable and may be shared across threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

namespace tavren_agents::utils::name_preprocessor {

using NamePreprocessorFactory = std::function<std::unique_ptr<BaseNamePreprocessor>()>;

class NamePreprocessor {
 public:
  explicit NamePreprocessor(std::optional<std::string> provider = std::nullopt);
  NamePreprocessor(NamePreprocessor&&) noexcept = default;
  NamePreprocessor& operator=(NamePreprocessor&&) noexcept = default;

  virtual ~NamePreprocessor() = default;
  virtual std::string_view class_name() const noexcept { return "NamePreprocessor"; }

  static const std::map<std::string, NamePreprocessorFactory, std::less<>>& PROVIDER_TO_NAME_PREPROCESSOR_MAP();

  // A new rule set for `provider` (the Google rules when it is not a key).
  std::unique_ptr<BaseNamePreprocessor> _get_preprocessor() const;

  std::string sanitize_agent_name(std::string_view name) const;
  std::string sanitize_tool_name(std::string_view name) const;

  std::optional<std::string> provider;
  std::shared_ptr<const BaseNamePreprocessor> preprocessor;
};

}  // namespace tavren_agents::utils::name_preprocessor
