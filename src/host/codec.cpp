#include "host/codec.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <pthread.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "host/errors.hpp"

namespace host {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

std::string encode(std::string_view bytes, const char* alphabet, bool padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Value of a standard-alphabet character, or -1.
int standard_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decoding that stops at the first complete padding. Lenient decoding skips characters outside
// the alphabet; strict decoding refuses them and any misplaced padding. `urlsafe` also accepts "-"
// and "_".
std::string decode(std::string_view text, bool urlsafe, bool strict) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned left = 0;
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      padding_started = true;
      // A "=" where no group is open completes nothing: at the start, or right after a full
      // group of four ("YWJj=").
      if (strict && quad_pos == 0) throw ValueError(i == 0 ? "Leading padding not allowed" : "Excess padding not allowed");
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (strict && i + 1 < text.size()) throw ValueError("Excess data after padding");
        return out;
      }
      continue;
    }
    int v = standard_value(c);
    if (urlsafe && v < 0) v = c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) {
      if (strict) throw ValueError("Only base64 data is allowed");
      continue;
    }
    if (strict && padding_started) throw ValueError("Discontinuous padding not allowed");
    pads = 0;
    // Bytes are produced as soon as their bits are in, so a padding that ends the input early
    // keeps them.
    const auto bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        left = bits;
        break;
      case 1:
        out.push_back(static_cast<char>(((left << 2) | (bits >> 4)) & 0xFF));
        left = bits & 0x0F;
        break;
      case 2:
        out.push_back(static_cast<char>(((left << 4) | (bits >> 2)) & 0xFF));
        left = bits & 0x03;
        break;
      default:
        out.push_back(static_cast<char>(((left << 6) | bits) & 0xFF));
        left = 0;
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(out.size() / 3 * 4 + 1) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64_decode(std::string_view text) { return decode(text, false, false); }

std::string base64_decode_strict(std::string_view text) { return decode(text, false, true); }

std::string base64_urlsafe_encode(std::string_view bytes, bool padding) { return encode(bytes, kUrlSafe, padding); }

std::string base64_urlsafe_decode(std::string_view text) { return decode(text, true, false); }

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

std::string hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) throw ValueError("hex text has an odd number of digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      throw ValueError("non-hexadecimal number found at position " + std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes_of(bytes), bytes.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_digest(bytes)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw RuntimeError("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256& Sha256::update(std::string_view bytes) {
  if (finished_) throw RuntimeError("SHA-256 hasher already finished");
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
  return *this;
}

std::string Sha256::digest() {
  if (finished_) throw RuntimeError("SHA-256 hasher already finished");
  finished_ = true;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string Sha256::hex_digest() { return hex_encode(digest()); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), digest.data(),
            &length)) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex_encode(hmac_sha256(key, data)); }

std::string random_bytes(std::size_t byte_count) {
  std::string out(byte_count, '\0');
  if (byte_count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(byte_count)) != 1) {
    throw RuntimeError("no random bytes available");
  }
  return out;
}

std::string random_hex(std::size_t byte_count) { return hex_encode(random_bytes(byte_count)); }

namespace {

// Ids are drawn often (two per served task), and each draw from the generator costs more than
// the rest of making an id: so each thread takes the generator's bytes a batch at a time. A child
// process must not hand out the ids its parent still has in the batch: a fork empties it.
std::atomic<unsigned> fork_generation{0};
const bool fork_hook_installed = [] {
  pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

struct IdRandomness {
  std::array<unsigned char, 512> bytes{};
  std::size_t used = sizeof(bytes);
  unsigned generation = 0;

  const unsigned char* take16() {
    (void)fork_hook_installed;
    const unsigned now = fork_generation.load(std::memory_order_relaxed);
    if (used + 16 > bytes.size() || generation != now) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw RuntimeError("no random bytes available");
      used = 0;
      generation = now;
    }
    const unsigned char* out = bytes.data() + used;
    used += 16;
    return out;
  }
};

// 16 random bytes with the version (4) and variant bits of a random UUID, as 32 hex digits, a
// dash before the digits whose index is in `dashes`.
template <std::size_t N>
std::string uuid_text(const std::array<std::size_t, N>& dashes) {
  thread_local IdRandomness randomness;
  const unsigned char* raw = randomness.take16();
  std::array<unsigned char, 16> b;
  std::copy(raw, raw + 16, b.begin());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(32 + N);
  std::size_t next_dash = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (next_dash < N && dashes[next_dash] == 2 * i) {
      out.push_back('-');
      ++next_dash;
    }
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string uuid4_hex() { return uuid_text(std::array<std::size_t, 0>{}); }

std::string uuid4() { return uuid_text(std::array<std::size_t, 4>{8, 12, 16, 20}); }

}  // namespace host
