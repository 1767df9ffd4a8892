// AWS Signature Version 4 for one request: the headers (x-amz-date, x-amz-security-token,
// Authorization) that sign it with a secret key.
#pragma once

#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace tavren_inference::providers {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

struct SignedRequestParts {
  std::string method;
  std::string url;        // absolute; its path and query are signed as given (already encoded)
  net::Headers headers;   // signed as well, besides host and the x-amz ones
  std::string body;
};

// Adds the signing headers to `request.headers`. `amz_date` is "YYYYMMDDTHHMMSSZ" (UTC).
void sign_sigv4(SignedRequestParts& request, const AwsCredentials& credentials, std::string_view region,
                std::string_view service, std::string_view amz_date);
// The current time in that form.
std::string amz_date_now();
// The canonical request of the signature (exposed so that a verifying peer can rebuild it).
std::string sigv4_canonical_request(const SignedRequestParts& request, const std::string& signed_headers);

}  // namespace tavren_inference::providers
