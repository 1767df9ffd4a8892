// Name rules for OpenAI and OpenAI-compatible models: tool names keep only [a-zA-Z0-9_-] and at
// most 64 characters; agent names pass unchanged.
#pragma once

#include <string>
#include <string_view>

#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

namespace tavren_agents::utils::name_preprocessor {

class OpenAINamePreprocessor : public BaseNamePreprocessor {
 public:
  std::string_view class_name() const noexcept override { return "OpenAINamePreprocessor"; }

  virtual std::size_t CUT_OFF_INDEX() const { return 64; }

  std::string sanitize_agent_name(std::string_view name) const override;
  std::string sanitize_tool_name(std::string_view name) const override;
};

}  // namespace tavren_agents::utils::name_preprocessor
