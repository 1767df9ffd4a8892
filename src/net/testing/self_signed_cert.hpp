// A throw-away certificate authority for TLS tests: a key and a self-signed certificate made with
// the OpenSSL API, written as PEM files into a fresh temporary folder that is removed again.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <random>
#include <stdexcept>
#include <string>

namespace net::testing {

// Builds a fresh P-256 key and a certificate signed by that same key, so one PEM file serves both
// as a server's chain and as the CA file a client verifies against. The constructor does all the
// work; the paths stay valid only while the object lives, since the destructor deletes the folder
// with both files.
class SelfSignedCert {
 public:
  // `subject_alt_names` in OpenSSL form, e.g. "DNS:localhost,IP:127.0.0.1".
  explicit SelfSignedCert(const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1") {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("tls-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions count from zero, so 2 means v3, the first version that may carry the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(random() & 0x7fffffff));
    // Valid from one minute ago, which tolerates a slightly slow clock on the verifying side,
    // until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equal to subject marks the certificate as self-issued; `name` belongs to the
    // certificate and must not be freed.
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_subject_alt_name, subject_alt_names);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // The signature covers the fields set above, so none of them may change after this step.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    write_pem(key_file(), [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    write_pem(cert_file(), [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
  ~SelfSignedCert() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  static void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  template <class Write>
  static void write_pem(const std::string& path, Write write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const int ok = write(file);
    // Closed before the result is checked, so a failed write does not leak the handle.
    std::fclose(file);
    if (ok == 0) throw std::runtime_error("cannot write " + path);
  }

  std::filesystem::path dir_;
};

}  // namespace net::testing
