/*
 * Turns a service-account key into bearer tokens for the Google invoker. The source is built once
 * from a map or a key file and holds a shared cache; each model call then asks it for a token. A
 * token with enough life left comes straight from the cache, otherwise a fresh JWT is signed with
 * the account's key and posted to its token URI, and the answer replaces the cached token. The
 * account must be complete before the source is handed out, as it is read without the lock.
 */
#include "platform/tavren_inference/providers/google_service_account.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"

namespace tavren_inference::providers {

namespace {

// Wall-clock time, not a steady clock: the JWT's iat and exp are seconds since the epoch that the
// token endpoint compares with its own clock.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signs `data` with RSA and SHA-256 and returns the raw signature bytes. The BIO reads `pem` in
// place, so the text has to outlive it.
std::string rs256(std::string_view pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) throw host::ValueError("The service-account private key cannot be read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // With no output buffer EVP_DigestSign only reports the room a signature needs, 256 bytes for a
  // 2048-bit key; the second call writes it and sets the length actually used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw host::ValueError("The service-account private key cannot sign");
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw host::ValueError("The service-account private key cannot sign");
  signature.resize(size);
  return signature;
}

// Shared by the copies of one token source. `lock` guards `token` and `expires_at`; `account` is
// not changed once the source exists.
struct TokenCache {
  ServiceAccount account;
  std::mutex lock;
  std::string token;
  std::int64_t expires_at = 0;
};

// The token request is part of the model call it serves: it waits no longer than the call's
// retry settings allow each wait, and its tries count in the call's tries. Both belong to the
// call, which awaits this at once.
host::Task<std::string> fetch_token(std::shared_ptr<TokenCache> cache, const tavren_core::RetryConfig& retry,
                                    int& attempt) {
  {
    // The lock ends with this block, before the request is awaited: a coroutine may resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it. The 60
    // seconds keep a token from running out on its way: one that expires at 4600 is reused until
    // 4539.
    std::lock_guard guard(cache->lock);
    if (!cache->token.empty() && now_seconds() < cache->expires_at - 60) co_return cache->token;
  }
  const std::string assertion = service_account_jwt(cache->account, now_seconds());
  // The assertion is also given as the last field, where the OpenAI invoker puts its API key.
  ProviderRequest request{"Google OAuth", cache->account.token_uri,
                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                          net::encode_query({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                             {"assertion", assertion}}),
                          assertion};
  host::JsonObject answer = co_await post_json(request, retry, attempt);
  std::string token = host::get_string(answer, "access_token");
  if (token.empty()) throw host::RuntimeError("Google OAuth returned no access token");
  std::lock_guard guard(cache->lock);
  cache->token = token;
  // Counted from the arrival of the answer; a missing expires_in is taken as an hour.
  cache->expires_at = now_seconds() + host::get_int(answer, "expires_in", 3600);
  co_return token;
}

}  // namespace

ServiceAccount ServiceAccount::from_json(const host::JsonObject& json) {
  ServiceAccount account;
  account.client_email = host::get_string(json, "client_email");
  account.private_key = host::get_string(json, "private_key");
  if (account.client_email.empty() || account.private_key.empty())
    throw host::ValueError("A service account needs client_email and private_key");
  // The member's own default is passed as the fallback, so a record without the field keeps it.
  account.token_uri = host::get_string(json, "token_uri", account.token_uri);
  account.scope = host::get_string(json, "scope", account.scope);
  return account;
}

std::string service_account_jwt(const ServiceAccount& account, std::int64_t now) {
  const host::JsonObject header{{"alg", "RS256"}, {"typ", "JWT"}};
  const host::JsonObject claims{{"iss", account.client_email}, {"scope", account.scope}, {"aud", account.token_uri},
                                {"iat", now}, {"exp", now + 3600}};
  // The signature covers these exact encoded characters, so the same string is signed and sent,
  // never built a second time.
  const std::string signing_input = host::base64_urlsafe_encode(host::to_json_text(header), false) + "." +
                                    host::base64_urlsafe_encode(host::to_json_text(claims), false);
  return signing_input + "." + host::base64_urlsafe_encode(rs256(account.private_key, signing_input), false);
}

GoogleLMInvoker::TokenSource service_account_token_source(const host::Json& credentials, const host::JsonObject& extra) {
  host::JsonObject record;
  if (const auto* map = credentials.if_object(); map && map->contains("private_key")) {
    record = *map;
  } else if (credentials.is_string() && !credentials.as_string().empty()) {
    // The error_code form does not throw, so a string that names no regular file, such as an API
    // key, simply gives null.
    std::error_code ec;
    const std::string path(credentials.as_string());
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    record = host::parse_json_object(text.str());
  } else {
    return nullptr;
  }
  auto cache = std::make_shared<TokenCache>();
  cache->account = ServiceAccount::from_json(record);
  // A scope in the invoker's settings wins over the one in the key record.
  if (const auto* scope = host::find(extra, "scope"); scope && scope->is_string()) cache->account.scope = scope->as_string();
  return [cache](const tavren_core::RetryConfig& retry, int& attempt) { return fetch_token(cache, retry, attempt); };
}

}  // namespace tavren_inference::providers
