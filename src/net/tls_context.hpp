// TLS settings shared by every client connection with the same verification choice and CA file:
// building one loads the system's CA store, which is too slow to repeat per request.
//
// Threads: the contexts are kept in a process-wide cache behind a lock; a context is set up once,
// before it is handed out, and only read afterwards, as connections on any thread are made from it.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace net {

// The client context for this verification choice and CA file (PEM; empty: the system's store).
// Throws host::FileNotFoundError when the CA file cannot be read, host::ValueError when it holds
// no certificate.
std::shared_ptr<boost::asio::ssl::context> client_tls_context(bool verify, const std::string& ca_file);

// The last OpenSSL verification failure of a connection as text, e.g. "self-signed certificate";
// empty when verification passed or was not made.
std::string tls_verify_error(void* native_ssl_handle);

}  // namespace net
