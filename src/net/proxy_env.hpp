// Which proxy, if any, the environment asks for a URL (only read when a request trusts the
// environment). Any thread may ask, so long as nothing changes the environment meanwhile (the
// process's environment is not guarded against setenv()).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace net {

// The proxy URL for `url` from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY (lower-case names first),
// unless NO_PROXY lists the host ("*", a host name, or a domain suffix such as ".example.com" or
// "example.com", optionally with ":port"). `getenv` is injectable for tests.
std::optional<Url> proxy_for(const Url& url,
                             const std::function<std::optional<std::string>(const char*)>& getenv);
std::optional<Url> proxy_for(const Url& url);

}  // namespace net
