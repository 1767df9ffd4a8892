/*
 * Turns a JSON value into tagged CBOR bytes and back. Writing puts the marker tag first and then
 * walks the value recursively. Reading moves a cursor over the input: document() demands the
 * marker, decodes one item recursively and insists that the input ends there. Both directions
 * share the depth limit and the big-endian layout, so a change to one side needs the matching
 * change on the other.
 */
#include "tavren_agents/storage/providers/binary_codec.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "host/errors.hpp"
#include "host/unicode.hpp"

namespace tavren_agents::storage::providers {

namespace {

constexpr std::uint64_t kSelfDescribeTag = 55799;
// Levels count from 0 at the outer value, and encode and item apply the same test: a number inside
// 256 nested arrays sits at level 256 and passes, while one more array around it is refused.
constexpr int kMaxDepth = 256;

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };

// Puts the major type in the top three bits and n in its shortest form: below 24 in the same byte,
// otherwise in the 1, 2, 4 or 8 bytes after it. The marker 55799 is 0xD9F7 and needs two bytes, so
// it becomes 0xC0 | 25 = 0xD9, then D9 F7.
void put_head(std::string& out, Major major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  auto put_be = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  if (n < 24) {
    out += static_cast<char>(m | n);
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    put_be(1);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 25);
    put_be(2);
  } else if (n <= 0xFFFFFFFFULL) {
    out += static_cast<char>(m | 26);
    put_be(4);
  } else {
    out += static_cast<char>(m | 27);
    put_be(8);
  }
}

void put_string(std::string& out, std::string_view s) {
  // A JSON string has no separate kind for bytes, so validity as UTF-8 decides the major type; the
  // content goes out unchanged either way.
  put_head(out, host::is_valid_utf8(s) ? kText : kBytes, s.size());
  out.append(s);
}

// Values nested deeper than reading accepts are refused here, so that nothing is stored that
// could not be read back.
void encode(std::string& out, const host::Json& v, int depth) {
  if (depth > kMaxDepth) throw host::ValueError("Value nested deeper than " + std::to_string(kMaxDepth) + " levels");
  switch (v.kind()) {
    case boost::json::kind::null: out += '\xF6'; break;
    case boost::json::kind::bool_: out += v.get_bool() ? '\xF5' : '\xF4'; break;
    case boost::json::kind::int64: {
      // CBOR stores a negative i as -1 - i. Adding 1 before negating keeps the smallest int64 from
      // overflowing: -1 becomes 0, and -2^63 becomes 2^63 - 1.
      const std::int64_t i = v.get_int64();
      if (i >= 0) put_head(out, kUnsigned, static_cast<std::uint64_t>(i));
      else put_head(out, kNegative, static_cast<std::uint64_t>(-(i + 1)));
      break;
    }
    case boost::json::kind::uint64: put_head(out, kUnsigned, v.get_uint64()); break;
    case boost::json::kind::double_: {
      std::uint64_t bits;
      const double d = v.get_double();
      // Working on the copied bits keeps negative zero and NaN, and shifting them out makes the
      // result independent of the machine's byte order.
      std::memcpy(&bits, &d, sizeof bits);
      out += '\xFB';
      for (int i = 7; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
      break;
    }
    case boost::json::kind::string: put_string(out, v.get_string()); break;
    case boost::json::kind::array:
      put_head(out, kArray, v.get_array().size());
      for (const auto& item : v.get_array()) encode(out, item, depth + 1);
      break;
    case boost::json::kind::object:
      put_head(out, kMap, v.get_object().size());
      for (const auto& member : v.get_object()) {
        put_string(out, member.key());
        encode(out, member.value(), depth + 1);
      }
      break;
  }
}

// Widens a 16-bit float exactly. 0x3E00 has exponent 15 and mantissa 512, giving (512 + 1024) *
// 2^(15 - 25) = 1.5. Exponent 0 has no implied 1024, which covers zero and the subnormals.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double value;
  if (exponent == 0) value = std::ldexp(mantissa, -24);
  else if (exponent == 31) value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
  else value = std::ldexp(mantissa + 1024, exponent - 25);
  return (h & 0x8000) ? -value : value;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  host::Json document() {
    std::uint8_t major;
    std::uint64_t n;
    head(major, n);
    if (major != kTag || n != kSelfDescribeTag) fail("the marker of the binary form is missing");
    host::Json value = item(0);
    if (pos_ != bytes_.size()) fail("bytes after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw host::ValueError("Invalid binary form: " + what + " (offset " + std::to_string(pos_) + ")");
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::uint8_t byte() {
    if (pos_ >= bytes_.size()) fail("unexpected end of data");
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::uint64_t be(int count) {
    if (remaining() < static_cast<std::size_t>(count)) fail("unexpected end of data");
    std::uint64_t n = 0;
    for (int i = 0; i < count; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return n;
  }
  void head(std::uint8_t& major, std::uint64_t& n) {
    const std::uint8_t initial = byte();
    major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;
    if (info < 24) n = info;
    else if (info == 24) n = be(1);
    else if (info == 25) n = be(2);
    else if (info == 26) n = be(4);
    else if (info == 27) n = be(8);
    else if (info == 31) fail("indefinite lengths are not accepted");
    else fail("reserved additional information");
  }
  std::string_view take(std::uint64_t n) {
    // Compared as 64 bits before the cast to size_t, so an oversized length is refused rather than
    // truncated.
    if (n > remaining()) fail("length beyond the end of data");
    const std::string_view s = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  // Every element takes at least one byte: a count beyond the input cannot be honest.
  void check_count(std::uint64_t n, std::uint64_t bytes_per_entry) {
    // Dividing avoids the overflow that n * bytes_per_entry could hit. Callers run this before
    // reserve, so a count of 2^64 - 1 fails here instead of being requested as memory.
    if (n > remaining() / bytes_per_entry) fail("element count beyond the end of data");
  }

  host::Json item(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    const std::size_t start = pos_;
    // Major type 7 is told apart by its whole first byte, which head consumes, so that byte is
    // peeked here. The 0 for an exhausted input is never used, because head then fails.
    const std::uint8_t initial = static_cast<std::uint8_t>(pos_ < bytes_.size() ? bytes_[pos_] : 0);
    std::uint8_t major;
    std::uint64_t n;
    head(major, n);
    switch (major) {
      case kUnsigned:
        // The bytes do not record signedness: a uint64 that fits int64 comes back as int64, and
        // only larger numbers come back as uint64.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return static_cast<std::int64_t>(n);
        return n;
      case kNegative:
        // The largest n allowed, 2^63 - 1, gives -2^63, the smallest int64.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail("integer out of range");
        return -static_cast<std::int64_t>(n) - 1;
      case kBytes: return host::Json(boost::json::string(take(n)));
      case kText: {
        const std::string_view s = take(n);
        if (!host::is_valid_utf8(s)) fail("text that is not UTF-8");
        return host::Json(boost::json::string(s));
      }
      case kArray: {
        check_count(n, 1);
        host::JsonArray array;
        array.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) array.push_back(item(depth + 1));
        return array;
      }
      case kMap: {
        check_count(n, 2);
        host::JsonObject object;
        object.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          std::uint8_t key_major;
          std::uint64_t key_length;
          head(key_major, key_length);
          if (key_major != kText && key_major != kBytes) fail("a map key that is not a string");
          const std::string_view key = take(key_length);
          if (key_major == kText && !host::is_valid_utf8(key)) fail("text that is not UTF-8");
          // Keys are compared by content, so a text key and a byte-string key with the same bytes
          // clash. Without this check emplace would silently keep the first value.
          if (object.contains(key)) fail("duplicate map key");
          host::Json value = item(depth + 1);
          object.emplace(key, std::move(value));
        }
        return object;
      }
      case kTag: fail("tags are not accepted");
      default: break;
    }
    // Major type 7: the three constants and the floats.
    switch (initial) {
      case 0xF4: return false;
      case 0xF5: return true;
      case 0xF6: return nullptr;
      case 0xF9: return half_to_double(static_cast<std::uint16_t>(n));
      case 0xFA: {
        const auto bits = static_cast<std::uint32_t>(n);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f);
      }
      case 0xFB: {
        double d;
        std::memcpy(&d, &n, sizeof d);
        return d;
      }
      // Steps back to the first byte so that the offset in the message points at the refused
      // value.
      default: pos_ = start; fail("a simple value that is not data");
    }
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string to_binary_form(const host::Json& value) {
  std::string out;
  put_head(out, kTag, kSelfDescribeTag);
  encode(out, value, 0);
  return out;
}

host::Json from_binary_form(std::string_view bytes) { return Reader(bytes).document(); }

}  // namespace tavren_agents::storage::providers
