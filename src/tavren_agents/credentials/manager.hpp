// Which credentials an LM invoker gets: explicit ones when given, else the API key in the
// environment variable of the model's provider (for OpenAI-compatible servers chosen by a
// fragment of the server's URL). The environment is read afresh on every lookup; no credential
// is ever logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "platform/tavren_inference/model_id.hpp"

namespace tavren_agents::credentials {

class CredentialsManager {
 public:
  CredentialsManager() = delete;

  // Provider -> environment variable, in lookup order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& _ENV_VAR_MAP();
  // Fragment of an OpenAI-compatible model path -> environment variable, tested in this order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& _ENV_VAR_MAP_OPENAI_COMPATIBLE();

  // `model` is a model-id text or any other JSON value (which has no provider). Returns the
  // credentials (a text, a map, or null when none are found).
  static host::Json get_credentials(const host::Json& model, const host::Json& explicit_credentials = nullptr);
  static host::Json get_credentials(const tavren_inference::ModelId& model,
                                    const host::Json& explicit_credentials = nullptr);

  struct ProviderAndPath {
    std::optional<std::string> provider;
    std::optional<std::string> path;
  };
  static ProviderAndPath _extract_provider(const host::Json& model);
  static ProviderAndPath _extract_provider(const tavren_inference::ModelId& model);

  static std::optional<std::string> _extract_env_var_name(std::string_view provider,
                                                          const std::optional<std::string>& path);
  static std::optional<std::string> _get_env_credentials(std::string_view provider,
                                                         const std::optional<std::string>& path);
};

}  // namespace tavren_agents::credentials
