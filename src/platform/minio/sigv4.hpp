// Request signing for S3 (signature version 4), header and query-string (presigned) forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace minio::sigv4 {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// What a signature covers. `path` is already URI-encoded (uri_encode with the slashes kept);
// `query` and `headers` hold raw values. `headers` are the headers to sign and must hold "host".
struct RequestToSign {
  std::string method;
  std::string path;
  Params query;
  Params headers;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); '/' kept unless `encode_slash`.
std::string uri_encode(std::string_view text, bool encode_slash = true);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);
// ASCII lower case (header names).
std::string lower(std::string_view text);

// "20130524T000000Z".
std::string amz_date(std::chrono::system_clock::time_point when);

std::string canonical_request(const RequestToSign& request);

// The value of the Authorization header. The caller sends the headers it signed, among them
// "x-amz-date" = amz_date(when) and "x-amz-content-sha256" = the payload hash.
std::string authorization(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                          std::chrono::system_clock::time_point when, std::string_view service = "s3");

// The query string of a presigned GET URL for `path` on `host`, valid for `expires_seconds`,
// with `extra_query` (response-* overrides) signed in. Only "host" is signed.
std::string presigned_query(std::string_view method, std::string_view host, std::string_view path,
                            const Params& extra_query, const Credentials& credentials, std::string_view region,
                            std::chrono::system_clock::time_point when, long long expires_seconds,
                            std::string_view service = "s3");

}  // namespace minio::sigv4
