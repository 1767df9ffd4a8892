#include "platform/duvo_core/telemetry/sentry_dsn.hpp"

#include <algorithm>
#include <cctype>

#include "host/errors.hpp"

namespace duvo_core::telemetry {

namespace {

[[noreturn]] void invalid(std::string_view reason) {
  throw host::ValueError("Invalid Sentry DSN: " + std::string(reason));
}

bool all_of(std::string_view text, int (*predicate)(int)) {
  return std::all_of(text.begin(), text.end(), [predicate](unsigned char c) { return predicate(c) != 0; });
}

}  // namespace

SentryDsn SentryDsn::parse(std::string_view dsn) {
  SentryDsn out;
  const std::size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) invalid("no scheme");
  out.scheme = std::string(dsn.substr(0, scheme_end));
  if (out.scheme != "http" && out.scheme != "https") invalid("the scheme must be http or https");
  std::string_view rest = dsn.substr(scheme_end + 3);
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) invalid("no public key");
  std::string_view keys = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const std::size_t colon = keys.find(':');
  out.public_key = std::string(keys.substr(0, colon));
  if (colon != std::string_view::npos) out.secret_key = std::string(keys.substr(colon + 1));
  if (out.public_key.empty()) invalid("no public key");

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) invalid("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (const std::size_t port_colon = authority.rfind(':');
      port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    out.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
    if (out.port.empty() || !all_of(out.port, &isdigit)) invalid("the port is not a number");
  }
  if (authority.empty()) invalid("no host");
  out.host = std::string(authority);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t last = path.rfind('/');
  out.project_id = std::string(path.substr(last + 1));
  out.path = std::string(path.substr(0, last));
  if (out.project_id.empty() || !all_of(out.project_id, &isalnum)) invalid("no project id");
  return out;
}

std::string SentryDsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string SentryDsn::auth_header(std::string_view client_name) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) header += ", sentry_secret=" + secret_key;
  return header;
}

}  // namespace duvo_core::telemetry
