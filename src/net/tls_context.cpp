/*
 * Builds a client TLS context on first request and hands the same shared context to later callers
 * with equal settings; a second function turns a connection's verification result into text. A
 * failed build throws before anything is cached, so the next call tries again.
 */
#include "net/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <utility>

#include "host/errors.hpp"

namespace net {

std::shared_ptr<boost::asio::ssl::context> client_tls_context(bool verify, const std::string& ca_file) {
  static std::mutex mutex;
  static std::map<std::pair<bool, std::string>, std::shared_ptr<boost::asio::ssl::context>> cache;
  const std::lock_guard lock(mutex);
  // Without verification the CA file plays no part, so (false, "a.pem") and (false, "b.pem") share
  // one entry.
  auto key = std::make_pair(verify, verify ? ca_file : std::string());
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // ALPN wire form: the name follows its length, 8 for "http/1.1", with no terminating zero.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(context->native_handle(), kAlpn, sizeof kAlpn);
  if (verify) {
    context->set_verify_mode(ssl::verify_peer);
    if (ca_file.empty()) {
      context->set_default_verify_paths();
    } else {
      std::error_code fs_error;
      // With the error code overload a failed lookup yields false, not a filesystem exception, and
      // ends in the same FileNotFoundError.
      if (!std::filesystem::is_regular_file(ca_file, fs_error)) {
        throw host::FileNotFoundError("CA file not found: '" + ca_file + "'");
      }
      boost::system::error_code ec;
      context->load_verify_file(ca_file, ec);
      if (ec) throw host::ValueError("Cannot load CA file '" + ca_file + "': " + ec.message());
    }
  } else {
    context->set_verify_mode(ssl::verify_none);
  }
  cache.emplace(std::move(key), context);
  return context;
}

std::string tls_verify_error(void* native_ssl_handle) {
  const long result = SSL_get_verify_result(static_cast<SSL*>(native_ssl_handle));
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace net
