/*
 * Checks code point counting, slicing, trimming and case mapping on text that mixes one- to
 * four-byte characters with broken bytes. Broken input is expected to keep its bytes everywhere
 * except in to_valid_utf8, which replaces them.
 */
#include "host/unicode.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Utf8, LengthAndSlicingCountCodePoints) {
  const std::string s = "héllo😀";
  EXPECT_EQ(utf8_length(s), 6u);
  struct Case {
    std::optional<std::ptrdiff_t> start, stop;
    const char* expected;
  };
  const Case cases[] = {{1, 3, "él"},          {-2, std::nullopt, "o😀"}, {std::nullopt, -1, "héllo"},
                        {4, 1, ""},            {-100, 100, "héllo😀"},   {5, 6, "😀"},
                        {6, std::nullopt, ""}, {0, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(utf8_slice(s, c.start, c.stop), c.expected);
  EXPECT_EQ(utf8_prefix(s, 2), "hé");
  EXPECT_EQ(utf8_prefix(s, 99), s);
}

TEST(Utf8, InvalidBytesCountAloneAndSurviveDecoding) {
  const std::string bad = "a\xff\xc3(\xe2\x82";  // stray byte, cut 2-byte and cut 3-byte sequences
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_TRUE(is_valid_utf8("héllo😀"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // C3 is followed by "(" rather than a continuation byte and E2 82 lacks its third byte, so all
  // six bytes count singly.
  EXPECT_EQ(utf8_length(bad), 6u);
  EXPECT_EQ(utf8_encode(utf8_decode(bad)), bad);
  // The literals are split because a "b" directly after \xff would be read as another hex digit.
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Unicode, StripUsesTheFullWhiteSpaceClass) {
  EXPECT_EQ(strip("\u3000\x1c hi there\t\u2029\u0085\u00a0\u2028"), "hi there");
  EXPECT_EQ(strip("\u200bx\ufeff"), "\u200bx\ufeff");  // zero-width characters are not white space
  EXPECT_EQ(lstrip("  x  "), "x  ");
  EXPECT_EQ(rstrip("  x  "), "  x");
  EXPECT_EQ(strip(" \n "), "");
  EXPECT_EQ(rstrip("x\xff "), "x\xff");
  EXPECT_EQ(strip_chars("«é-x-é»", "«»é"), "-x-");
}

TEST(Unicode, WordCharactersAndCaseMapping) {
  for (char32_t c : {U'é', U'٣', U'½', U'_', U'中', U'Ⅻ', U'²', U'𝟘', U'〇', U'a', U'7'}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'-', U' ', U'\u0301', U'.', U'\u3000'}) EXPECT_FALSE(is_word_char(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(is_space(U'\x1f'));
  // U+180E is a format character, not a space separator.
  EXPECT_FALSE(is_space(U'\u180e'));
  EXPECT_EQ(to_upper("ß straße İ"), "SS STRASSE İ");
  // The last sigma takes its word-final form, which only works when the mapping sees the whole
  // word. İ becomes i plus a combining dot.
  EXPECT_EQ(to_lower("ΣΑΣ İ"), "σας i̇");
  EXPECT_EQ(to_upper("a\xff"), "A\xff");
}

}  // namespace
}  // namespace host
