#include "tavren_agents/types/chat_message.hpp"

#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace tavren_agents::types {
namespace {

// Built in code, a message needs both texts too: there is no message without a role.
static_assert(!std::is_default_constructible_v<ChatMessage>);
static_assert(!std::is_constructible_v<ChatMessage, std::string>);
static_assert(!std::is_aggregate_v<ChatMessage>);  // so ChatMessage{.content = "x"} does not compile
static_assert(std::is_constructible_v<ChatMessage, std::string, std::string>);

TEST(ChatMessage, FromJsonRequiresTwoTexts) {
  EXPECT_EQ(ChatMessage::from_json(host::parse_json(R"({"role":"","content":""})")), (ChatMessage{"", ""}));
  EXPECT_EQ(ChatMessage::from_json(host::parse_json(R"({"role":"user","content":"hi","x":1})")), (ChatMessage{"user", "hi"}));
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"content":"hi"})", "ChatMessage.role: field required"},
      {R"({"role":null,"content":5})", "ChatMessage.role: input should be a valid string\nChatMessage.content: input should be a valid string"},
      {R"({"role":"user","content":{}})", "ChatMessage.content: input should be a valid string"},
  };
  for (const auto& c : cases) {
    try {
      ChatMessage::from_json(host::parse_json(c.json));
      ADD_FAILURE() << c.json;
    } catch (const host::ValidationError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

}  // namespace
}  // namespace tavren_agents::types
