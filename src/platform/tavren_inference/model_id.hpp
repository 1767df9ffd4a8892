// Model providers and model ids.
//
// Model-id texts are "<provider>/<name>", e.g. "openai/gpt-4o", "anthropic/claude-3-5-sonnet",
// "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0" (everything after the first "/" is the
// name). Providers served at a base URL of the caller's choosing write the URL before the name,
// separated by ":": "openai-compatible/https://host:8000/v1:model" and
// "azure-openai/https://resource.openai.azure.com:deployment". The separator is the first ":"
// after the URL's host and port.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavren_inference {

struct ModelProvider {
  static constexpr std::string_view OPENAI = "openai";
  static constexpr std::string_view ANTHROPIC = "anthropic";
  static constexpr std::string_view AZURE_OPENAI = "azure-openai";
  static constexpr std::string_view OPENAI_COMPATIBLE = "openai-compatible";
  static constexpr std::string_view GOOGLE = "google";
  static constexpr std::string_view BEDROCK = "bedrock";

  static std::span<const std::string_view> members() noexcept;
  static bool is_member(std::string_view value) noexcept;
  // Providers whose model ids carry a base URL as `path`.
  static bool takes_base_url(std::string_view value) noexcept;
};

class ModelId {
 public:
  // host::ValueError for an unknown provider, an empty name, or a missing base URL where the
  // provider needs one.
  ModelId(std::string_view provider, std::string name, std::optional<std::string> path = std::nullopt);

  // Parses a model-id text; host::ValueError when it does not follow the grammar above.
  static ModelId from_string(std::string_view text);

  const std::string& provider() const noexcept { return provider_; }
  const std::string& name() const noexcept { return name_; }
  // The base URL for providers that take one; empty otherwise unless given.
  const std::optional<std::string>& path() const noexcept { return path_; }

  // The model-id text ("openai/gpt-4o", "openai-compatible/https://host/v1:model").
  std::string to_string() const;

  friend bool operator==(const ModelId&, const ModelId&) = default;

 private:
  std::string provider_;
  std::string name_;
  std::optional<std::string> path_;
};

}  // namespace tavren_inference
