/*
 * Turns a model id into the credentials for calling it. A lookup runs in stages: the model is
 * split into provider and path, the provider (and for some the path) picks a variable name, and
 * the environment supplies the value. A stage that fails logs why and returns an empty result,
 * which ends as JSON null instead of an exception. Log lines name the provider, the variable or
 * the model text, but not the value found.
 */
#include "tavren_agents/credentials/manager.hpp"

#include <algorithm>
#include <cstdlib>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "platform/tavren_core/logger_manager.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"

namespace tavren_agents::credentials {
namespace {

using tavren_inference::ModelId;
using tavren_inference::ModelProvider;

const tavren_core::LoggerManager manager;

// The logger is looked up on the first call and the reference kept, so later calls skip the
// lookup.
host::Logger& manager_logger() {
  static host::Logger& instance = manager.get_logger("tavren_agents.credentials.manager");
  return instance;
}

void log_no_mapping(std::string_view provider) {
  manager_logger().info("Provider '{}' identified, but no known environment variable mapping in CredentialsManager.",
                provider);
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& CredentialsManager::_ENV_VAR_MAP() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {ModelProvider::OPENAI, "OPENAI_API_KEY"},
      {ModelProvider::ANTHROPIC, "ANTHROPIC_API_KEY"},
      {ModelProvider::AZURE_OPENAI, "AZURE_OPENAI_API_KEY"},
      {ModelProvider::OPENAI_COMPATIBLE, "OPENAI_COMPATIBLE_API_KEY"},
  };
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>& CredentialsManager::_ENV_VAR_MAP_OPENAI_COMPATIBLE() {
  // Callers rely on these fragments and their order as they stand (the "groq" row included).
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"groq", "GROQ_DEEPSEEK_API_KEY"},
      {"deepinfra", "DEEPINFRA_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
  };
  return table;
}

namespace {

// Without a provider the environment isn't touched and nothing more is logged, since
// _extract_provider has already warned.
host::Json resolve(const CredentialsManager::ProviderAndPath& found) {
  if (!found.provider) return nullptr;
  auto value = CredentialsManager::_get_env_credentials(*found.provider, found.path);
  if (!value) return nullptr;
  return host::Json(*value);
}

}  // namespace

host::Json CredentialsManager::get_credentials(const host::Json& model, const host::Json& explicit_credentials) {
  // The test is truthiness, not presence: an empty text or an empty map falls through to the
  // environment. The model isn't parsed on this path, so a malformed id does no harm here.
  if (host::truthy(explicit_credentials)) {
    manager_logger().debug("Using explicitly provided credentials.");
    return explicit_credentials;
  }
  return resolve(_extract_provider(model));
}

host::Json CredentialsManager::get_credentials(const ModelId& model, const host::Json& explicit_credentials) {
  if (host::truthy(explicit_credentials)) {
    manager_logger().debug("Using explicitly provided credentials.");
    return explicit_credentials;
  }
  return resolve(_extract_provider(model));
}

CredentialsManager::ProviderAndPath CredentialsManager::_extract_provider(const host::Json& model) {
  if (!model.is_string()) {
    manager_logger().warning("Unexpected model type: {}", agent::json_type_repr(model));
    return {};
  }
  try {
    return _extract_provider(ModelId::from_string(model.get_string()));
  } catch (const host::ValueError&) {
    // Only a ValueError from parsing becomes an empty result; any other exception reaches the
    // caller.
    manager_logger().warning("Could not parse provider from model string: {}", std::string_view(model.get_string()));
    return {};
  }
}

CredentialsManager::ProviderAndPath CredentialsManager::_extract_provider(const ModelId& model) {
  return {model.provider(), model.path()};
}

std::optional<std::string> CredentialsManager::_extract_env_var_name(std::string_view provider,
                                                                     const std::optional<std::string>& path) {
  const auto& table = _ENV_VAR_MAP();
  auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == provider; });
  if (row == table.end()) {
    log_no_mapping(provider);
    return std::nullopt;
  }
  if (provider == ModelProvider::OPENAI_COMPATIBLE && path) {
    for (const auto& [fragment, variable] : _ENV_VAR_MAP_OPENAI_COMPATIBLE()) {
      if (path->find(fragment) != std::string::npos) return std::string(variable);
    }
  }
  return std::string(row->second);
}

std::optional<std::string> CredentialsManager::_get_env_credentials(std::string_view provider,
                                                                    const std::optional<std::string>& path) {
  auto name = _extract_env_var_name(provider, path);
  if (!name) {
    // _extract_env_var_name has already logged this line, so an unmapped provider leaves it twice
    // per lookup; the NothingFound test expects both.
    log_no_mapping(provider);
    return std::nullopt;
  }
  const char* value = std::getenv(name->c_str());
  // A variable that is set but empty counts as missing. There is no second choice either: if a
  // fragment chose DEEPSEEK_API_KEY and that is unset, OPENAI_COMPATIBLE_API_KEY isn't tried.
  if (value && *value) {
    manager_logger().info("Using credentials for {} from environment variable '{}'.", provider, *name);
    return std::string(value);
  }
  manager_logger().warning("Environment variable '{}' not found for {}.", *name, provider);
  return std::nullopt;
}

}  // namespace tavren_agents::credentials
