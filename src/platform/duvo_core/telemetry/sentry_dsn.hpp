// The address and key of a Sentry-protocol project, read from its DSN.
#pragma once

#include <string>
#include <string_view>

namespace duvo_core::telemetry {

struct SentryDsn {
  std::string scheme;       // "http" or "https"
  std::string public_key;
  std::string secret_key;   // empty in current DSNs
  std::string host;
  std::string port;         // empty: the scheme's default
  std::string path;         // "" or "/prefix"
  std::string project_id;

  // host::ValueError "Invalid Sentry DSN: <reason>"; the message never repeats the DSN, which
  // holds the key.
  static SentryDsn parse(std::string_view dsn);

  // "<scheme>://<host>[:<port>]<path>/api/<project>/envelope/"
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value.
  std::string auth_header(std::string_view client_name) const;
};

}  // namespace duvo_core::telemetry
