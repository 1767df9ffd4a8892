#include "platform/tavren_inference/providers/builtin_lm_invokers.hpp"

#include "host/errors.hpp"
#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"
#include "platform/tavren_inference/providers/google_service_account.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"

namespace tavren_inference::providers {

namespace {

// Keys of OpenAI-compatible hosts, chosen by a fragment of the base URL (first match wins).
const char* compatible_key_variable(const std::string& base_url) {
  static constexpr std::pair<const char*, const char*> table[] = {{"deepseek", "DEEPSEEK_API_KEY"},
                                                                  {"groq", "GROQ_DEEPSEEK_API_KEY"},
                                                                  {"deepinfra", "DEEPINFRA_API_KEY"},
                                                                  {"together", "TOGETHER_API_KEY"}};
  for (const auto& [fragment, variable] : table)
    if (base_url.find(fragment) != std::string::npos) return variable;
  return "OPENAI_COMPATIBLE_API_KEY";
}

LMInvokerPtr openai(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  ChatCompletionsEndpoint endpoint;
  std::string base = setting(credentials, config.extra, "base_url", {"OPENAI_BASE_URL"}).value_or("https://api.openai.com/v1");
  endpoint.url = trim_base_url(base) + "/chat/completions";
  endpoint.key = resolve_api_key(credentials, "api_key", {"OPENAI_API_KEY"});
  endpoint.key_variable = "OPENAI_API_KEY";
  return std::make_shared<OpenAILMInvoker>(id, std::move(endpoint), config);
}

LMInvokerPtr openai_compatible(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  ChatCompletionsEndpoint endpoint;
  endpoint.label = "OpenAI-compatible";
  const std::string base = trim_base_url(id.path().value_or(""));
  endpoint.url = base + "/chat/completions";
  endpoint.key = resolve_api_key(credentials, "api_key", {compatible_key_variable(base)});
  return std::make_shared<OpenAILMInvoker>(id, std::move(endpoint), config);
}

LMInvokerPtr azure_openai(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  ChatCompletionsEndpoint endpoint;
  endpoint.label = "Azure OpenAI";
  const std::string base = trim_base_url(id.path().value_or(""));
  const std::string version =
      setting(credentials, config.extra, "api_version", {"AZURE_OPENAI_API_VERSION", "OPENAI_API_VERSION"})
          .value_or("2024-10-21");
  endpoint.url = net::add_query(base + "/openai/deployments/" + net::percent_encode(id.name()) + "/chat/completions",
                                {{"api-version", version}});
  endpoint.key_header = "api-key";
  endpoint.key = resolve_api_key(credentials, "api_key", {"AZURE_OPENAI_API_KEY"});
  endpoint.send_model = false;
  return std::make_shared<OpenAILMInvoker>(id, std::move(endpoint), config);
}

LMInvokerPtr anthropic(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  std::string base = setting(credentials, config.extra, "base_url", {"ANTHROPIC_BASE_URL"}).value_or("https://api.anthropic.com");
  return std::make_shared<AnthropicLMInvoker>(id, std::move(base), resolve_api_key(credentials, "api_key", {"ANTHROPIC_API_KEY"}),
                                              config);
}

LMInvokerPtr google(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  std::string base = setting(credentials, config.extra, "base_url", {"GOOGLE_GEMINI_BASE_URL"})
                         .value_or("https://generativelanguage.googleapis.com");
  host::Json source = credentials;
  // With nothing given and no API key in the environment, the usual credentials-file variable.
  if (source.is_null() && !env("GOOGLE_API_KEY") && !env("GEMINI_API_KEY"))
    if (auto file = env("GOOGLE_APPLICATION_CREDENTIALS")) source = *file;
  GoogleLMInvoker::TokenSource tokens = service_account_token_source(source, config.extra);
  std::string key = tokens ? std::string() : resolve_api_key(credentials, "api_key", {"GOOGLE_API_KEY", "GEMINI_API_KEY"});
  return std::make_shared<GoogleLMInvoker>(id, std::move(base), std::move(key), std::move(tokens), config);
}

LMInvokerPtr bedrock(const ModelId& id, const host::Json& credentials, const LMInvokerConfig& config) {
  AwsCredentials aws;
  aws.access_key_id = setting(credentials, {}, "aws_access_key_id", {}).value_or(
      setting(credentials, {}, "access_key_id", {"AWS_ACCESS_KEY_ID"}).value_or(""));
  aws.secret_access_key = setting(credentials, {}, "aws_secret_access_key", {}).value_or(
      setting(credentials, {}, "secret_access_key", {"AWS_SECRET_ACCESS_KEY"}).value_or(""));
  aws.session_token = setting(credentials, {}, "aws_session_token", {}).value_or(
      setting(credentials, {}, "session_token", {"AWS_SESSION_TOKEN"}).value_or(""));
  if (aws.access_key_id.empty() || aws.secret_access_key.empty())
    throw host::ValueError("Bedrock needs an access key id and a secret access key (credentials map or AWS_* variables)");
  std::string region = setting(credentials, config.extra, "region_name", {}).value_or(
      setting(credentials, config.extra, "region", {"AWS_REGION", "AWS_DEFAULT_REGION"}).value_or("us-east-1"));
  std::string base = setting(credentials, config.extra, "base_url", {}).value_or("");
  return std::make_shared<BedrockLMInvoker>(id, std::move(aws), std::move(region), std::move(base), config);
}

}  // namespace

std::map<std::string, LMInvokerFactory, std::less<>> builtin_lm_invoker_factories() {
  std::map<std::string, LMInvokerFactory, std::less<>> factories;
  factories.emplace(std::string(ModelProvider::OPENAI), openai);
  factories.emplace(std::string(ModelProvider::OPENAI_COMPATIBLE), openai_compatible);
  factories.emplace(std::string(ModelProvider::AZURE_OPENAI), azure_openai);
  factories.emplace(std::string(ModelProvider::ANTHROPIC), anthropic);
  factories.emplace(std::string(ModelProvider::GOOGLE), google);
  factories.emplace(std::string(ModelProvider::BEDROCK), bedrock);
  return factories;
}

}  // namespace tavren_inference::providers
