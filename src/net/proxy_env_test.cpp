#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "host/errors.hpp"

namespace net {
namespace {

std::optional<std::string> proxy_text(const std::string& url, std::map<std::string, std::string> env) {
  auto proxy = proxy_for(parse_url(url), [&](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
  if (!proxy) return std::nullopt;
  return proxy->origin();
}

TEST(ProxyFromEnvironment, PicksBySchemeAndHonoursNoProxy) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "proxy:3128"}, {"https_proxy", "http://secure-proxy:8080"},
      {"NO_PROXY", "internal.example, .corp, 10.1.2.3, host:8000"}};
  EXPECT_EQ(proxy_text("http://a.example/", env), "http://proxy:3128");
  EXPECT_EQ(proxy_text("https://a.example/", env), "http://secure-proxy:8080");
  EXPECT_EQ(proxy_text("http://internal.example/", env), std::nullopt);
  EXPECT_EQ(proxy_text("http://svc.internal.example/", env), std::nullopt);
  EXPECT_EQ(proxy_text("http://notinternal.example/", env), "http://proxy:3128");
  EXPECT_EQ(proxy_text("http://x.corp/", env), std::nullopt);
  EXPECT_EQ(proxy_text("http://10.1.2.3/", env), std::nullopt);
  EXPECT_EQ(proxy_text("http://host:8000/", env), std::nullopt);
  EXPECT_EQ(proxy_text("http://host:8001/", env), "http://proxy:3128");

  EXPECT_EQ(proxy_text("https://a/", {{"ALL_PROXY", "http://all:1"}}), "http://all:1");
  EXPECT_EQ(proxy_text("http://a/", {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}}),
            "http://lower:1");
  EXPECT_EQ(proxy_text("http://a/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}), std::nullopt);
  EXPECT_EQ(proxy_text("http://a/", {}), std::nullopt);
  EXPECT_THROW(proxy_text("http://a/", {{"HTTP_PROXY", "https://p:1"}}), host::ValueError);
}

}  // namespace
}  // namespace net
