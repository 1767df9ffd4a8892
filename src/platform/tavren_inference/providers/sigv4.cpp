/*
 * Signs an HTTP request with AWS Signature Version 4. The signing function adds the date and token
 * headers, lists the header names to sign, hashes the canonical request built from method, URL,
 * headers and body, and signs that hash with a key derived from the secret. Method, URL, body and
 * signed headers must be final beforehand, since changing one afterwards invalidates the
 * signature.
 */
#include "platform/tavren_inference/providers/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "host/codec.hpp"
#include "net/url.hpp"

namespace tavren_inference::providers {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

// Canonical query: parameters sorted by name, each side encoded once.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : net::parse_query(query)) params.emplace_back(net::percent_encode(k), net::percent_encode(v));
  // Sorts after encoding, so the order is that of the encoded bytes; equal names are ordered by
  // value.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// The canonical URI encodes every path segment once more (all services but S3 sign it so).
std::string canonical_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // The <= lets a trailing slash yield a last empty segment, so "/a/" stays "/a/"; an empty path
  // runs once, adds nothing and becomes "/".
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    out += net::percent_encode(path.substr(start, end - start));
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string amz_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The text takes 16 characters and a terminator, so it fits.
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string sigv4_canonical_request(const SignedRequestParts& request, const std::string& signed_headers) {
  const net::Url url = net::parse_url(request.url);
  const auto q = url.target.find('?');
  const std::string path = url.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : url.target.substr(q + 1);
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    auto& slot = headers[key];
    // Headers whose names differ only in case share a slot, their trimmed values joined in request
    // order: "a" then "b" gives "a,b".
    slot += (slot.empty() ? "" : ",") + trim(value);
  }
  // Takes the host from the URL only if the request has no Host header of its own.
  headers.try_emplace("host", url.authority());
  std::string canonical_headers;
  std::size_t start = 0;
  while (start < signed_headers.size()) {
    const auto end = std::min(signed_headers.find(';', start), signed_headers.size());
    const std::string name = signed_headers.substr(start, end - start);
    canonical_headers += name + ":" + headers[name] + "\n";
    start = end + 1;
  }
  // Each header line already ends in a newline, so the one added here makes the blank line the
  // format wants before the signed names.
  return request.method + "\n" + canonical_path(path) + "\n" + canonical_query(query) + "\n" + canonical_headers + "\n" +
         signed_headers + "\n" + host::sha256_hex(request.body);
}

void sign_sigv4(SignedRequestParts& request, const AwsCredentials& credentials, std::string_view region,
                std::string_view service, std::string_view amz_date) {
  // The scope takes just the day, the first eight characters of a timestamp in the form
  // amz_date_now returns.
  const std::string date(amz_date.substr(0, 8));
  // Set before the names are gathered, so that the date and any session token are covered by the
  // signature.
  net::set_header(request.headers, "x-amz-date", std::string(amz_date));
  if (!credentials.session_token.empty())
    net::set_header(request.headers, "x-amz-security-token", credentials.session_token);
  std::vector<std::string> names{"host"};
  for (const auto& [name, value] : request.headers) names.push_back(lower(name));
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring repeats, so it relies on the sort above; a Host header in the
  // request thus leaves one "host".
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signed_headers;
  for (const auto& name : names) signed_headers += (signed_headers.empty() ? "" : ";") + name;

  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                              host::sha256_hex(sigv4_canonical_request(request, signed_headers));
  // Each HMAC result keys the next, in the order of the scope's parts; date, region and service
  // must equal those in scope or the signature will not verify.
  std::string key = host::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = host::hmac_sha256(key, region);
  key = host::hmac_sha256(key, service);
  key = host::hmac_sha256(key, "aws4_request");
  const std::string signature = host::hmac_sha256_hex(key, to_sign);
  net::set_header(request.headers, "Authorization",
                  "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
}

}  // namespace tavren_inference::providers
