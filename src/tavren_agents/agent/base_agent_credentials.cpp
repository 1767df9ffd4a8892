// Which provider an agent's model belongs to, and which credentials its LM invoker gets.
#include <filesystem>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "host/warnings.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/credentials/manager.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {
namespace {

// Resolves the provider name and the credentials behind an agent's language model. A live
// invoker's own answer wins for the provider; without one, the model's text or the class name of
// what it holds is matched. Credentials are looked up in the config first, lm_credentials before
// lm_api_key, and come back paired with a type tag. _get_credentials drops that tag and turns to
// the environment when the config yields nothing truthy.
constexpr std::string_view kLmApiKeyDeprecation =
    "The lm_api_key is deprecated as of version 0.5.0. Use lm_credentials instead which supports auto-detection of "
    "API keys, file paths, and dictionary credentials.";

// A credential field of the record: declared on AgentConfig, an extra field on other records.
std::optional<host::Json> credential_field(const BaseAgentConfig& config, std::string_view field) {
  // On an AgentConfig, every field name other than "lm_credentials" is answered with lm_api_key,
  // so callers must pass one of those two names.
  if (const auto* agent_config = dynamic_cast<const AgentConfig*>(&config)) {
    if (field == "lm_credentials") return agent_config->lm_credentials;
    if (agent_config->lm_api_key) return host::Json(*agent_config->lm_api_key);
    return std::nullopt;
  }
  const host::Json* extra = config.extra_field(field);
  if (!extra || extra->is_null()) return std::nullopt;
  return *extra;
}

}  // namespace

std::string json_type_repr(const host::Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "<class 'NoneType'>";
    case boost::json::kind::bool_: return "<class 'bool'>";
    // Python has a single integer type, so signed and unsigned values print alike.
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "<class 'int'>";
    case boost::json::kind::double_: return "<class 'float'>";
    case boost::json::kind::string: return "<class 'str'>";
    case boost::json::kind::array: return "<class 'list'>";
    case boost::json::kind::object: return "<class 'dict'>";
  }
  return "<class 'object'>";
}

host::Json credentials_from_environment(const ModelIdInput& model) {
  if (const auto* text = std::get_if<std::string>(&model)) {
    return credentials::CredentialsManager::get_credentials(host::Json(*text));
  }
  // Whatever is not a string must hold a ModelId here, as std::get throws std::bad_variant_access
  // otherwise.
  return credentials::CredentialsManager::get_credentials(std::get<tavren_inference::ModelId>(model));
}

std::string BaseAgent::model_provider() const {
  if (lm_invoker) return lm_invoker->model_provider();
  if (!model.empty()) return _detect_provider_from_model(model);
  return "unknown";
}

utils::name_preprocessor::NamePreprocessor BaseAgent::get_name_preprocessor() const {
  auto span = detail::trace_function("BaseAgent.get_name_preprocessor");
  return utils::name_preprocessor::NamePreprocessor(model_provider());
}

std::string BaseAgent::_detect_provider_from_model(const AgentModel& model) {
  if (const auto* text = model.text()) return _detect_provider_from_string(*text);
  // "ModelId" contains none of the class keywords, so such a model gives "unknown", as does
  // "NoneType" below.
  if (model.model_id()) return _detect_provider_from_class("ModelId");
  if (auto invoker = model.lm_invoker()) return _detect_provider_from_class(invoker->class_name());
  if (auto chat = model.chat_model()) return _detect_provider_from_class(chat->class_name());
  return _detect_provider_from_class("NoneType");
}

std::string BaseAgent::_detect_provider_from_string(std::string_view model_str) {
  const std::string lower = host::to_lower(model_str);
  // Tested before the slash and without regard to case, so "Gemini-x" and "google/abc" both give
  // "google". Elsewhere the original spelling is kept: "Acme/large" gives "Acme", and a text
  // without a slash is returned whole.
  if (lower.starts_with("gemini") || lower.starts_with("google")) return "google";
  if (auto slash = model_str.find('/'); slash != std::string_view::npos) return std::string(model_str.substr(0, slash));
  return std::string(model_str);
}

std::string BaseAgent::_detect_provider_from_class(std::string_view class_name) {
  // Keywords must be lower case, since they are searched for in the lowered class name. The first
  // match in table order wins, so a name containing both "openai" and "google" gives "openai".
  static const std::pair<std::string_view, std::string_view> kKeywords[] = {
      {"openai", "openai"}, {"google", "google"}, {"vertex", "google"}, {"anthropic", "anthropic"}};
  const std::string lower = host::to_lower(class_name);
  for (const auto& [keyword, provider] : kKeywords) {
    if (lower.find(keyword) != std::string::npos) return std::string(provider);
  }
  return "unknown";
}

std::pair<std::string_view, host::Json> BaseAgent::_auto_detect_credential_type(const host::Json& credentials) {
  if (credentials.is_object()) return {CredentialType::DICT, credentials};
  if (credentials.is_string()) {
    const std::string_view text = credentials.get_string();
    if (host::strip(text).empty()) return {CredentialType::API_KEY, credentials};
    // With an error_code, exists reports a failed test instead of throwing. Text containing NUL is
    // ruled out first, because system calls would read the path only up to that character.
    std::error_code ec;
    // A path the file system cannot even test (bad characters, too long) does not exist.
    if (text.find('\0') == std::string_view::npos && std::filesystem::exists(std::filesystem::path(text), ec) && !ec) {
      return {CredentialType::FILE, credentials};
    }
    return {CredentialType::API_KEY, credentials};
  }
  // Other kinds become text, so the number 42 is passed on as the string "42". The caller filters
  // out null beforehand.
  return {CredentialType::API_KEY, host::Json(host::py_str(credentials))};
}

std::pair<std::string_view, host::Json> BaseAgent::_extract_credentials_from_config(const BaseAgentConfigPtr& config,
                                                                                    std::source_location where) {
  if (!config) return {CredentialType::API_KEY, nullptr};
  // Being non-null is enough here: an empty object ends the lookup, and lm_api_key is neither read
  // nor warned about.
  if (auto credentials = credential_field(*config, "lm_credentials"); credentials && !credentials->is_null()) {
    return _auto_detect_credential_type(*credentials);
  }
  if (auto api_key = credential_field(*config, "lm_api_key"); api_key && host::truthy(*api_key)) {
    host::warn_deprecated(kLmApiKeyDeprecation, where);
    return {CredentialType::API_KEY, *api_key};
  }
  return {CredentialType::API_KEY, nullptr};
}

host::Json BaseAgent::_get_credentials(const ModelIdInput& model, const BaseAgentConfigPtr& config) {
  host::Json credentials = nullptr;
  // The deprecation warning names this call, one level above the lookup.
  if (config) credentials = _extract_credentials_from_config(config).second;
  // An empty lm_credentials object is falsy, so it leads to the environment just as a missing
  // config does.
  if (host::truthy(credentials)) return credentials;
  return credentials_from_environment(model);
}

}  // namespace tavren_agents::agent
