#include "platform/langgraph/state_schema.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>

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

TEST(AddMessages, GivenIdsAreDistinctVersionFourUuidsAcrossManyDraws) {
  // More ids than one draw of random bytes holds, so the refill is crossed too.
  host::JsonArray many;
  for (int i = 0; i < 200; ++i) many.emplace_back("m" + std::to_string(i));
  Json conversation = add_messages(nullptr, Json(many));
  std::set<std::string> ids;
  for (const Json& message : conversation.as_array()) {
    std::string id(message.at("id").as_string());
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(StateSchema, RejectsDuplicateChannels) {
  StateSchema s;
  s.channel("a");
  EXPECT_THROW(s.channel("a", add_messages), host::ValueError);
}

}  // namespace
}  // namespace langgraph
