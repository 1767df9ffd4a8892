#include "net/proxy_env.hpp"

#include <cstdlib>

#include "host/errors.hpp"
#include "net/http_message.hpp"

namespace net {
namespace {

std::string trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool bypassed(const Url& url, std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      if (entry.substr(colon + 1) != std::to_string(url.port)) continue;
      entry.resize(colon);
    }
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    if (iequals(url.host, entry) || ends_with_ci(url.host, "." + entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<Url> proxy_for(const Url& url,
                             const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto read = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper}) {
      if (auto value = getenv(name); value && !trim(*value).empty()) return trim(*value);
    }
    return std::nullopt;
  };
  if (auto no_proxy = read("no_proxy", "NO_PROXY"); no_proxy && bypassed(url, *no_proxy)) return std::nullopt;
  auto chosen = url.secure() ? read("https_proxy", "HTTPS_PROXY") : read("http_proxy", "HTTP_PROXY");
  if (!chosen) chosen = read("all_proxy", "ALL_PROXY");
  if (!chosen) return std::nullopt;
  std::string text = *chosen;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Url proxy = parse_url(text);
  if (proxy.secure()) throw host::ValueError("Only http:// proxies are supported, not '" + redact_url(text) + "'");
  return proxy;
}

std::optional<Url> proxy_for(const Url& url) {
  return proxy_for(url, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace net
