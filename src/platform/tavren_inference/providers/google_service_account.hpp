// Access tokens from a service-account key: an RS256-signed JWT exchanged at the key's token URI
// (OAuth 2.0 JWT bearer grant). The key is read once, when the token source is made.
#pragma once

#include <cstdint>
#include <string>

#include "host/json.hpp"
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"

namespace tavren_inference::providers {

struct ServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri = "https://oauth2.googleapis.com/token";
  std::string scope = "https://www.googleapis.com/auth/cloud-platform";

  // host::ValueError when the record lacks client_email or private_key.
  static ServiceAccount from_json(const host::JsonObject& json);
};

// The signed assertion: header.claims.signature, each base64url without padding; valid for an hour
// from `now` (seconds since the epoch). host::ValueError for a key OpenSSL cannot read.
std::string service_account_jwt(const ServiceAccount& account, std::int64_t now);

// A token source when the credentials are a service-account map (it has "private_key") or the
// path of a service-account file; null otherwise (an API key).
GoogleLMInvoker::TokenSource service_account_token_source(const host::Json& credentials, const host::JsonObject& extra);

}  // namespace tavren_inference::providers
