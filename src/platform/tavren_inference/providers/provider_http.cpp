#include "platform/tavren_inference/providers/provider_http.hpp"

#include <cstdlib>
#include <random>

#include "host/errors.hpp"

namespace tavren_inference::providers {

namespace {

std::string scrub(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// The message of the usual error shapes: {"error": {"message"}}, {"error": "..."}, {"message"},
// {"Message"}; the body itself (shortened) otherwise.
std::string error_detail(std::string_view body) {
  try {
    host::Json json = host::parse_json(body);
    if (const auto* array = json.if_array(); array && !array->empty()) json = array->front();
    if (const auto* object = json.if_object()) {
      if (const auto* error = host::find(*object, "error")) {
        if (error->is_string()) return std::string(error->as_string());
        if (const auto* e = error->if_object()) {
          if (const auto* m = host::find(*e, "message"); m && m->is_string()) return std::string(m->as_string());
        }
      }
      for (std::string_view key : {"message", "Message"})
        if (const auto* m = host::find(*object, key); m && m->is_string()) return std::string(m->as_string());
    }
  } catch (const host::ValueError&) {
  }
  std::string text(body.substr(0, 500));
  return text.empty() ? "(empty body)" : text;
}

net::Request make_request(const ProviderRequest& request, const tavren_core::RetryConfig& retry) {
  net::Request r;
  r.method = "POST";
  r.url = request.url;
  r.headers = request.headers;
  if (!net::has_header(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  r.body = request.body;
  net::RequestOptions options;
  // The client's own deadline comes a little before the attempt's bound, so that a slow provider
  // ends as a clean time-out of the request instead of a read cancelled from outside.
  if (retry.timeout) options.timeout = *retry.timeout * 0.9;
  r.options = options;
  return r;
}

}  // namespace

std::string provider_error_message(std::string_view provider, int status, std::string_view body,
                                   std::string_view secret) {
  return scrub(std::string(provider) + " API error (status " + std::to_string(status) + "): " + error_detail(body),
               secret);
}

bool is_retryable_status(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

host::Task<net::StreamedResponse> post_stream(const ProviderRequest& request, const tavren_core::RetryConfig& retry) {
  for (int attempt = 0;; ++attempt) {
    net::StreamedResponse response = co_await net::HttpClient().open_stream(make_request(request, retry));
    if (response.ok()) co_return response;
    const int status = response.status();
    std::string body = co_await response.read_all();
    if (!is_retryable_status(status) || attempt >= retry.max_retries)
      throw host::RuntimeError(provider_error_message(request.provider, status, body, request.secret));
    co_await host::sleep(retry.jittered_delay_for(attempt + 1));
  }
}

host::Task<host::JsonObject> post_json(const ProviderRequest& request, const tavren_core::RetryConfig& retry) {
  net::StreamedResponse response = co_await post_stream(request, retry);
  std::string body = co_await response.read_all();
  co_return parse_stream_piece(request.provider, body);
}

host::JsonObject parse_stream_piece(std::string_view provider, std::string_view data) {
  try {
    host::Json json = host::parse_json(data);
    if (auto* object = json.if_object()) return std::move(*object);
  } catch (const host::ValueError&) {
  }
  throw host::RuntimeError(std::string(provider) + " returned a malformed response: " +
                           std::string(data.substr(0, 200)));
}

host::JsonObject parse_arguments(std::string_view provider, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  try {
    host::Json json = host::parse_json(text);
    if (auto* object = json.if_object()) return std::move(*object);
  } catch (const host::ValueError&) {
  }
  throw host::RuntimeError(std::string(provider) + " returned tool arguments that are not a JSON object: " +
                           std::string(text.substr(0, 200)));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string resolve_api_key(const host::Json& credentials, std::string_view map_key,
                            std::initializer_list<const char*> env_vars) {
  if (credentials.is_string() && !credentials.as_string().empty()) return std::string(credentials.as_string());
  if (const auto* map = credentials.if_object()) {
    for (std::string_view key : {map_key, std::string_view("api_key")})
      if (const auto* v = host::find(*map, key); v && v->is_string() && !v->as_string().empty())
        return std::string(v->as_string());
  }
  for (const char* name : env_vars)
    if (auto value = env(name)) return *value;
  return {};
}

std::optional<std::string> setting(const host::Json& credentials, const host::JsonObject& extra, std::string_view key,
                                   std::initializer_list<const char*> env_vars) {
  for (const host::Json* source : {&credentials, static_cast<const host::Json*>(nullptr)}) {
    const host::JsonObject* map = source ? source->if_object() : &extra;
    if (!map) continue;
    if (const auto* v = host::find(*map, key); v && v->is_string() && !v->as_string().empty())
      return std::string(v->as_string());
  }
  for (const char* name : env_vars)
    if (auto value = env(name)) return value;
  return std::nullopt;
}

std::string output_text(const host::Json& output) {
  if (output.is_string()) return std::string(output.as_string());
  return host::to_json_text(output);
}

std::string trim_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tavren_inference::providers
