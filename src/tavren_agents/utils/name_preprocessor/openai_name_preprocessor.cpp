#include "tavren_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"

#include "host/unicode.hpp"

namespace tavren_agents::utils::name_preprocessor {

std::string OpenAINamePreprocessor::sanitize_agent_name(std::string_view name) const { return std::string(name); }

std::string OpenAINamePreprocessor::sanitize_tool_name(std::string_view name) const {
  std::string cleaned = clean_up_name(regex_substitute(name, "[^a-zA-Z0-9_-]", "_"));
  return std::string(host::utf8_prefix(cleaned, CUT_OFF_INDEX()));
}

}  // namespace tavren_agents::utils::name_preprocessor
