#include "host/unicode.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace host {
namespace {

// Length of the valid UTF-8 sequence at text[i], and its code point; 0 when the byte does not
// start a valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) noexcept {
  // char may be signed; without the cast, bytes from 0x80 up could turn negative and fail the
  // range tests below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. A
  // continuation byte in lead position falls through to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // need counts the bytes after the lead, so the last one read is at i + need. Checking first
  // keeps a sequence cut off by the end of the text from being read past it.
  if (i + need >= text.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not exclude these: E0 80 AF yields 0x2F, below the 0x800 minimum, ED
  // A0 80 yields the surrogate 0xD800, and F4 90 80 80 yields 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return need + 1;
}

// Advances over one code point (an invalid byte counts as one).
std::size_t step(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  std::size_t n = decode_at(text, i, cp);
  if (n == 0) {
    // ASCII always decodes, so the byte is at least 0x80 and the result lies in 0xDC80..0xDCFF.
    // Encoded surrogates are rejected above, so valid text can never produce these values.
    cp = 0xDC00 + static_cast<unsigned char>(text[i]);
    return 1;
  }
  return n;
}

// Start of the code point that ends at `end` (end > 0).
std::size_t step_back(std::string_view text, std::size_t end, char32_t& cp) noexcept {
  // A valid sequence is at most 4 bytes; try the longest candidate that ends exactly here.
  for (std::size_t len = std::min<std::size_t>(4, end); len >= 2; --len) {
    char32_t c;
    // The length must match exactly, since a shorter sequence starting here would end before
    // `end`. For "é " with end 3, the decode at 0 gives 2 rather than 3, the one at 1 gives 0, and
    // the space is taken as a single byte below.
    if (decode_at(text, end - len, c) == len) {
      cp = c;
      return end - len;
    }
  }
  step(text, end - 1, cp);
  return end - 1;
}

// Byte offset of code point number `index` (clamped to the end).
std::size_t offset_of(std::string_view text, std::size_t index) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (index > 0 && i < text.size()) {
    i += step(text, i, cp);
    --index;
  }
  return i;
}

// Goes through UTF-16 because that is what ICU's string mapping takes. The whole text is mapped in
// one call, as some mappings depend on neighbouring letters and some change the length. If ICU
// reports a failure, the text comes back unchanged.
std::string map_case(std::string_view text, bool upper) {
  std::u16string src;
  src.reserve(text.size());
  std::u32string cps = utf8_decode(text);
  for (char32_t c : cps) {
    if (c <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives the pair D83D DE00.
      c -= 0x10000;
      src.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  // Full mapping can turn one unit into three, as upper-casing U+0390 does. The extra four keep
  // the buffer non-empty for empty text.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const auto* s = reinterpret_cast<const UChar*>(src.data());
  auto* d = reinterpret_cast<UChar*>(dst.data());
  int32_t n = upper ? u_strToUpper(d, static_cast<int32_t>(dst.size()), s, static_cast<int32_t>(src.size()), "", &status)
                    : u_strToLower(d, static_cast<int32_t>(dst.size()), s, static_cast<int32_t>(src.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = dst[static_cast<std::size_t>(i)];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      char32_t low = dst[static_cast<std::size_t>(i) + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // Lone surrogates stood for invalid input bytes: give the bytes back.
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
    } else {
      utf8_append(out, c);
    }
  }
  return out;
}

}  // namespace

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size(); ++count) i += step(text, i, cp);
  return count;
}

std::string utf8_slice(std::string_view text, std::optional<std::ptrdiff_t> start, std::optional<std::ptrdiff_t> stop) {
  const auto length = static_cast<std::ptrdiff_t>(utf8_length(text));
  auto clamp = [&](std::optional<std::ptrdiff_t> v, std::ptrdiff_t fallback) {
    if (!v) return fallback;
    // With a length of 6, -2 becomes 4, while -100 becomes -94 and is clamped to 0.
    std::ptrdiff_t x = *v < 0 ? *v + length : *v;
    return std::clamp<std::ptrdiff_t>(x, 0, length);
  };
  const std::ptrdiff_t from = clamp(start, 0);
  const std::ptrdiff_t to = clamp(stop, length);
  // Must come before the casts below: a negative difference would become a huge unsigned count.
  if (to <= from) return {};
  const std::size_t begin = offset_of(text, static_cast<std::size_t>(from));
  // The second walk starts at begin to avoid repeating the first, so its result is relative and
  // has to be added.
  const std::size_t end = begin + offset_of(text.substr(begin), static_cast<std::size_t>(to - from));
  return std::string(text.substr(begin, end - begin));
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
  return text.substr(0, offset_of(text, count));
}

std::size_t utf8_decode_one(std::string_view text, std::size_t pos, char32_t& out) noexcept {
  return step(text, pos, out);
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    i += step(text, i, cp);
    out.push_back(cp);
  }
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));  // an invalid byte kept by utf8_decode
    } else {
      utf8_append(out, c);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_at(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_at(text, i, cp);
    // Only one byte is skipped, so a valid sequence right after a bad byte is still found. A
    // three-byte sequence cut to two bytes gives two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  const auto uc = static_cast<UChar32>(c);
  // Category and direction are both needed: U+00A0 is a space separator without a white-space
  // direction, while U+0085 is a control character that counts only as a block separator.
  if (u_charType(uc) == U_SPACE_SEPARATOR) return true;
  const UCharDirection dir = u_charDirection(uc);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool is_alnum(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto uc = static_cast<UChar32>(c);
  // The numeric value admits characters that are not letters, such as ½, ² and Ⅻ.
  return u_isalpha(uc) || u_getNumericValue(uc) != U_NO_NUMERIC_VALUE;
}

bool is_word_char(char32_t c) noexcept { return c == U'_' || is_alnum(c); }

std::string_view lstrip(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = step(text, i, cp);
    if (!is_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view rstrip(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    char32_t cp;
    std::size_t start = step_back(text, end, cp);
    if (!is_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) noexcept { return rstrip(lstrip(text)); }

std::string_view strip_chars(std::string_view text, std::string_view chars) noexcept {
  // Compares code points, not bytes, so a listed "é" never removes half of another character. An
  // invalid byte in chars matches the same invalid byte in the text.
  auto listed = [&](char32_t cp) {
    char32_t c;
    for (std::size_t i = 0; i < chars.size();) {
      i += step(chars, i, c);
      if (c == cp) return true;
    }
    return false;
  };
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    std::size_t n = step(text, begin, cp);
    if (!listed(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two trims from crossing; when every character is listed, begin is
  // already at the end and the result is empty.
  while (end > begin) {
    std::size_t start = step_back(text, end, cp);
    if (!listed(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) { return map_case(text, false); }
std::string to_upper(std::string_view text) { return map_case(text, true); }

}  // namespace host
