// Byte encodings and digests: base64 (standard and URL-safe), hex, SHA-256, HMAC-SHA256, UUID4
// and random tokens. Bytes travel as std::string / std::string_view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

std::string base64_encode(std::string_view bytes);
// Lenient decoding: characters outside the alphabet are skipped and decoding stops at a complete
// padding. Raises host::ValueError for incomplete input ("Incorrect padding", or a count of data
// characters that is one more than a multiple of four).
std::string base64_decode(std::string_view text);
// Strict decoding: host::ValueError for any character outside the alphabet ("Only base64 data is
// allowed"), padding first ("Leading padding not allowed") or after a whole group ("Excess padding
// not allowed"), data after padding ("Discontinuous
// padding not allowed") or after a complete padding ("Excess data after padding"), and as
// base64_decode for incomplete input.
std::string base64_decode_strict(std::string_view text);
// The URL-safe alphabet ("-" and "_" in place of "+" and "/"). Decoding is lenient and also
// accepts the standard alphabet.
std::string base64_urlsafe_encode(std::string_view bytes, bool padding = true);
std::string base64_urlsafe_decode(std::string_view text);

// Lower-case hex of the bytes, and back (host::ValueError for an odd length or a non-hex digit).
std::string hex_encode(std::string_view bytes);
std::string hex_decode(std::string_view hex);

// SHA-256: the 32 raw bytes, or their lower-case hex.
std::string sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed in parts (large bodies, files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  // The digest of everything fed so far; the hasher cannot be fed afterwards.
  std::string digest();
  std::string hex_digest();

 private:
  void* context_;
  bool finished_ = false;
};

// HMAC-SHA256 of `data` under `key`: raw 32 bytes, or hex.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Cryptographically random bytes, and `byte_count` random bytes as hex (2 * byte_count characters).
std::string random_bytes(std::size_t byte_count);
std::string random_hex(std::size_t byte_count);
// A random (version 4) UUID, "1b4e28ba-2fa1-4d2e-883f-0016d3cca427", or its 32 hex digits; any thread.
std::string uuid4();
std::string uuid4_hex();

}  // namespace host
