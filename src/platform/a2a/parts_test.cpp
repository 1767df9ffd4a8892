// A text part's text as a user's code meets it on the records it gets and builds (an executor,
// an event handler, a client): a std::string, with all that a std::string member allows. Texts
// are longer than a short string's inline room, so that a read past a text's life shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "host/json.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/message.hpp"
#include "platform/a2a/parts.hpp"

namespace a2a {
namespace {

const std::string kLongText = "The weather in Jakarta is 32 degrees, partly cloudy with high humidity.";

TextPart make_part() { return TextPart{kLongText, std::nullopt}; }

std::size_t count_spaces(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
}

// The reading forms, on a part that a message read off the wire holds.
TEST(TextPartText, ReadsAsAString) {
  const Message message = Message::from_json(host::parse_json(
      R"({"kind":"message","role":"user","messageId":"m","parts":[{"kind":"text","text":")" + kLongText + R"("}]})"));
  const TextPart& part = std::get<TextPart>(message.parts.at(0));

  std::ostringstream out;
  std::streambuf* const console = std::cout.rdbuf(out.rdbuf());
  std::cout << part.text;
  std::cout.rdbuf(console);
  EXPECT_EQ(out.str(), kLongText);
  EXPECT_EQ(part.text + "!", kLongText + "!");
  EXPECT_EQ(part.text.find("Jakarta"), 15u);
  EXPECT_EQ(part.text.substr(15, 7), "Jakarta");
  EXPECT_STREQ(part.text.c_str(), kLongText.c_str());
  const std::string_view view = part.text;
  EXPECT_EQ(view, kLongText);
  EXPECT_TRUE(part.text == kLongText.c_str());
  EXPECT_FALSE(part.text == "another text");
  EXPECT_EQ(part.text.size(), kLongText.size());
  EXPECT_FALSE(part.text.empty());
  EXPECT_TRUE(TextPart{}.text.empty());
  const std::string copy = part.text;
  EXPECT_EQ(copy, kLongText);
  EXPECT_EQ(count_spaces(part.text), 11u);
}

// The changing forms, on a part that the user builds for a reply.
TEST(TextPartText, ChangesAsAString) {
  TextPart part = make_part();
  part.text += " Take water.";
  EXPECT_EQ(part.text, kLongText + " Take water.");
  part.text.append(" And a hat.");
  EXPECT_EQ(part.text, kLongText + " Take water. And a hat.");
  const std::string replacement(100, 'r');
  part.text = replacement;
  EXPECT_EQ(part.text, replacement);

  // A copy of the part is a text of its own: a change to one leaves the other as it was.
  TextPart copy = part;
  copy.text += "!";
  EXPECT_EQ(part.text, replacement);
  EXPECT_EQ(copy.text, replacement + "!");
}

// A reference bound to the text of a part returned by value keeps that part alive until the
// reference goes.
TEST(TextPartText, ReferenceToATemporaryPartsTextKeepsItAlive) {
  const std::string& text = make_part().text;
  EXPECT_EQ(text, kLongText);
  EXPECT_EQ(get_text_parts({make_part()}).at(0), kLongText);
}

}  // namespace
}  // namespace a2a
