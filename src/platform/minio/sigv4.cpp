#include "platform/minio/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace minio::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Header values are signed with surrounding blanks removed and inner runs of blanks folded.
std::string trim_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::string date_part(std::string_view amz) { return std::string(amz.substr(0, 8)); }

std::string scope(std::string_view date, std::string_view region, std::string_view service) {
  return std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string key = hmac_sha256("AWS4" + std::string(secret), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  return hmac_sha256(key, "aws4_request");
}

std::string signature(const std::string& canonical, const Credentials& credentials, std::string_view amz,
                      std::string_view region, std::string_view service) {
  const std::string date = date_part(amz);
  const std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(amz) + "\n" +
                              scope(date, region, service) + "\n" + sha256_hex(canonical);
  return hex(hmac_sha256(signing_key(credentials.secret_key, date, region, service), to_sign));
}

std::string signed_header_names(const Params& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(lower(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string uri_encode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string canonical_request(const RequestToSign& request) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [k, v] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += k + "=" + v;
  }

  // Headers sorted by lower-case name; repeated names join their values with commas.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), trim_value(value));
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string header_text;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      header_text.pop_back();  // the line break of the previous value
      header_text += "," + headers[i].second + "\n";
      continue;
    }
    header_text += headers[i].first + ":" + headers[i].second + "\n";
  }

  return request.method + "\n" + request.path + "\n" + query_text + "\n" + header_text + "\n" +
         signed_header_names(request.headers) + "\n" + request.payload_hash;
}

std::string authorization(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                          std::chrono::system_clock::time_point when, std::string_view service) {
  const std::string amz = amz_date(when);
  return std::string(kAlgorithm) + " Credential=" + credentials.access_key + "/" +
         scope(date_part(amz), region, service) + ", SignedHeaders=" + signed_header_names(request.headers) +
         ", Signature=" + signature(canonical_request(request), credentials, amz, region, service);
}

std::string presigned_query(std::string_view method, std::string_view host, std::string_view path,
                            const Params& extra_query, const Credentials& credentials, std::string_view region,
                            std::chrono::system_clock::time_point when, long long expires_seconds,
                            std::string_view service) {
  const std::string amz = amz_date(when);
  RequestToSign request{std::string(method), std::string(path), extra_query, {{"host", std::string(host)}},
                        std::string(kUnsignedPayload)};
  request.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  request.query.emplace_back("X-Amz-Credential",
                             credentials.access_key + "/" + scope(date_part(amz), region, service));
  request.query.emplace_back("X-Amz-Date", amz);
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  request.query.emplace_back("X-Amz-SignedHeaders", "host");
  const std::string sig = signature(canonical_request(request), credentials, amz, region, service);

  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : request.query) encoded.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out + "&X-Amz-Signature=" + sig;
}

}  // namespace minio::sigv4
