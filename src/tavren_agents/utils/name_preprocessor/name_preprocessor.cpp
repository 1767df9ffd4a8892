#include "tavren_agents/utils/name_preprocessor/name_preprocessor.hpp"

#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/name_preprocessor/google_name_preprocessor.hpp"
#include "tavren_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"

namespace tavren_agents::utils::name_preprocessor {
namespace {

[[maybe_unused]] host::Logger& logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.name_preprocessor.name_preprocessor");
  return instance;
}

template <class T>
std::unique_ptr<BaseNamePreprocessor> make() {
  return std::make_unique<T>();
}

}  // namespace

const std::map<std::string, NamePreprocessorFactory, std::less<>>& NamePreprocessor::PROVIDER_TO_NAME_PREPROCESSOR_MAP() {
  static const std::map<std::string, NamePreprocessorFactory, std::less<>> table = {
      {"openai", &make<OpenAINamePreprocessor>},
      {"openai-compatible", &make<OpenAINamePreprocessor>},
      {"google", &make<GoogleNamePreprocessor>},
  };
  return table;
}

NamePreprocessor::NamePreprocessor(std::optional<std::string> provider) : provider(std::move(provider)) {
  preprocessor = _get_preprocessor();
}

std::unique_ptr<BaseNamePreprocessor> NamePreprocessor::_get_preprocessor() const {
  if (provider) {
    const auto& table = PROVIDER_TO_NAME_PREPROCESSOR_MAP();
    if (auto it = table.find(*provider); it != table.end()) return it->second();
  }
  return std::make_unique<GoogleNamePreprocessor>();
}

std::string NamePreprocessor::sanitize_agent_name(std::string_view name) const {
  return preprocessor->sanitize_agent_name(name);
}

std::string NamePreprocessor::sanitize_tool_name(std::string_view name) const {
  return preprocessor->sanitize_tool_name(name);
}

}  // namespace tavren_agents::utils::name_preprocessor
