#include "platform/langgraph/state_schema.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace langgraph {
namespace {

TEST(AddMessages, AppendsInOrderGivesIdsAndReplacesById) {
  Json conversation = add_messages(nullptr, boost::json::parse(R"([{"type":"human","content":"hi"}, "plain text"])"));
  const auto& list = conversation.as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("type"), "human");
  EXPECT_EQ(list[1].at("content"), "plain text");
  EXPECT_TRUE(list[0].at("id").is_string());
  EXPECT_NE(list[0].at("id"), list[1].at("id"));
  EXPECT_EQ(list[0].as_object().size(), 6u);  // brought to the exact form

  Json replacement = boost::json::parse(R"({"type":"ai","content":"edited"})");
  replacement.as_object()["id"] = list[0].at("id");
  Json appended = boost::json::parse(R"({"type":"ai","content":"new","id":"x-1"})");
  add_messages_in_place(conversation, host::JsonArray{replacement, appended});
  const auto& after = conversation.as_array();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].at("content"), "edited");
  EXPECT_EQ(after[2].at("id"), "x-1");

  EXPECT_THROW(add_messages(nullptr, boost::json::parse(R"([{"type":"robot"}])")), host::ValueError);
}

TEST(StateSchema, RejectsDuplicateChannels) {
  StateSchema s;
  s.channel("a");
  EXPECT_THROW(s.channel("a", add_messages), host::ValueError);
}

}  // namespace
}  // namespace langgraph
