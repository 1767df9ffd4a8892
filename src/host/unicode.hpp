// Text measured and cut in code points, as the library's string semantics require (lengths and
// slices of text count characters, not bytes). Strings are UTF-8; a byte that does not start a
// valid sequence counts as one code point of its own and is never split.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Number of code points.
std::size_t utf8_length(std::string_view text) noexcept;
// text[start:stop] with the usual slice rules: negative indices count from the end, out-of-range
// bounds are clamped, an empty optional means "from the start" / "to the end".
std::string utf8_slice(std::string_view text, std::optional<std::ptrdiff_t> start,
                       std::optional<std::ptrdiff_t> stop = std::nullopt);
// The first `count` code points (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

// Decoding and encoding. An invalid byte b decodes to U+DC00 + b (so it survives a round trip).
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view code_points);
void utf8_append(std::string& out, char32_t code_point);
// Decodes the code point at byte offset `pos` (< text.size()) into `out` and returns its length
// in bytes; an invalid byte gives length 1 and U+DC00 + byte.
std::size_t utf8_decode_one(std::string_view text, std::size_t pos, char32_t& out) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// The text with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Character classes with the library's meaning: white space is every character of category Zs or
// of bidirectional class WS, B or S (so \x1c..\x1f and U+3000 count); a word character is a
// letter, a digit or other numeric character, or the underscore.
bool is_space(char32_t c) noexcept;
bool is_alnum(char32_t c) noexcept;
bool is_word_char(char32_t c) noexcept;

// strip(), lstrip(), rstrip(): white space as above removed from the ends.
std::string_view strip(std::string_view text) noexcept;
std::string_view lstrip(std::string_view text) noexcept;
std::string_view rstrip(std::string_view text) noexcept;
// strip(chars): the code points listed in `chars` removed from both ends.
std::string_view strip_chars(std::string_view text, std::string_view chars) noexcept;

// Full Unicode case mapping (so "ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace host
