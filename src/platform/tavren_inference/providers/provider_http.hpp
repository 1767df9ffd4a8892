// What every HTTP model provider shares: the JSON POST with retries on rate limits and server
// errors, streamed responses, provider errors that name provider, status and message (never the
// key), and reading keys from credentials or the environment.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "platform/tavren_core/retry_config.hpp"

namespace tavren_inference::providers {

// Seconds from `start` to now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ProviderRequest {
  std::string provider;       // shown in errors ("OpenAI", "Anthropic", ...)
  std::string url;
  net::Headers headers;
  std::string body;
  std::string secret;         // removed from any error text that would echo it
};

// "<provider> API error (status <n>): <message>", the message taken from the provider's error body.
std::string provider_error_message(std::string_view provider, int status, std::string_view body,
                                   std::string_view secret);

// Statuses worth another attempt: 408, 409, 429 and every 5xx.
bool is_retryable_status(int status);

// POSTs the request and parses the JSON answer. A retryable status is tried again, after the
// retry settings' wait, up to max_retries times; any failing status then raises host::RuntimeError
// with provider_error_message. A body that is not a JSON object raises host::RuntimeError.
host::Task<host::JsonObject> post_json(const ProviderRequest& request, const tavren_core::RetryConfig& retry);
// Like post_json, but returns the open response once its status is 2xx, for streamed bodies.
host::Task<net::StreamedResponse> post_stream(const ProviderRequest& request, const tavren_core::RetryConfig& retry);

// Parses one streamed JSON piece; host::RuntimeError naming the provider when it is not an object.
host::JsonObject parse_stream_piece(std::string_view provider, std::string_view data);
// Parses tool-call arguments given as JSON text ("" is no arguments).
host::JsonObject parse_arguments(std::string_view provider, std::string_view text);

// The text of a key from credentials: the credentials text itself, or `map_key` (then "api_key")
// of a credentials map; otherwise the first environment variable of `env_vars` that is set.
std::string resolve_api_key(const host::Json& credentials, std::string_view map_key,
                            std::initializer_list<const char*> env_vars);
// A string field of a credentials map or the extra configuration, else the first set variable.
std::optional<std::string> setting(const host::Json& credentials, const host::JsonObject& extra, std::string_view key,
                                   std::initializer_list<const char*> env_vars);
std::optional<std::string> env(const char* name);

// A tool output as the text a provider expects in a tool-result field.
std::string output_text(const host::Json& output);
// Removes trailing "/" from a base URL.
std::string trim_base_url(std::string url);

}  // namespace tavren_inference::providers
