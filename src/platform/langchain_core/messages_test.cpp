/*
 * Tests the message types through their public functions: writing to JSON and reading back,
 * defaults and rejected input, text extraction, and the adding up of streamed chunks and token
 * usage. Each test builds its own values and shares no state with the others, so they can run in
 * any order.
 */
#include "platform/langchain_core/messages.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace langchain_core {
namespace {

TEST(Messages, EachKindRoundTripsThroughItsExactJsonForm) {
  AIMessage ai("calling", {make_tool_call("add", {{"a", 1}}, "c1")}, make_usage_metadata(3, 4),
               {{"finish_reason", "tool_calls"}});
  ai.id = "m1";
  ToolMessage tool("3", "c1");
  // On a tool message this field holds a single object, where an AI message has a list; the round
  // trip has to keep that shape.
  tool.tool_calls = JsonObject{{"name", "add"}, {"output", "3"}};
  tool.artifact = JsonArray{1, 2};
  std::vector<MessagePtr> all{make_message<SystemMessage>("be brief"), make_message<HumanMessage>("hi"),
                              std::make_shared<AIMessage>(ai), std::make_shared<ToolMessage>(tool),
                              make_message<AIMessageChunk>("pie")};
  Json json = messages_to_json(all);
  std::vector<MessagePtr> back = messages_from_json(json);
  // Stops the test on a size mismatch, since the loop below indexes `back` by the size of `all`.
  ASSERT_EQ(back.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Comparing class names as well as JSON catches a reader that restores the right fields into
    // the wrong class.
    EXPECT_EQ(back[i]->class_name(), all[i]->class_name());
    EXPECT_EQ(back[i]->to_json(), all[i]->to_json());
  }
  // Compared as parsed JSON, so key order does not matter. An unset name is written as null, and
  // the total of 7 is 3 + 4.
  EXPECT_EQ(Json(ai.to_json()), boost::json::parse(R"({"type":"ai","content":"calling","additional_kwargs":{},
      "response_metadata":{"finish_reason":"tool_calls"},"name":null,"id":"m1",
      "tool_calls":[{"name":"add","args":{"a":1},"id":"c1"}],
      "usage_metadata":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})"));
  // A chunk is an AI message; a tool message is not.
  EXPECT_NE(message_as<AIMessage>(back[4]), nullptr);
  EXPECT_EQ(message_as<AIMessage>(back[3]), nullptr);
}

TEST(Messages, ReadingFillsDefaultsAndRejectsBadInput) {
  MessagePtr m = message_from_json(boost::json::parse(R"({"type":"ai"})"));
  const auto* ai = message_as<AIMessage>(m);
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(ai->content, "");
  EXPECT_TRUE(ai->tool_calls.empty());
  EXPECT_FALSE(ai->usage_metadata);

  // A tool's answer of another kind is kept as its text form.
  EXPECT_EQ(message_from_json(boost::json::parse(R"({"type":"tool","content":5,"tool_call_id":"c"})"))->content, "5");

  // In turn: an unknown type, a value that is no object, human content that is a number, and tool
  // calls given as a map instead of a list.
  for (const char* bad : {R"({"type":"robot"})", R"("hello")", R"({"type":"human","content":5})",
                          R"({"type":"ai","tool_calls":{}})"}) {
    EXPECT_THROW(message_from_json(boost::json::parse(bad)), host::ValueError) << bad;
  }
}

TEST(Messages, TextJoinsTextPartsOnly) {
  // A bare string in the list counts as text, so "a" and "b" join to "ab" and the image part adds
  // nothing.
  HumanMessage m(boost::json::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":"x"},"b"])"));
  EXPECT_EQ(m.text(), "ab");
}

TEST(Messages, ChunksAddUpToTheWholeAnswer) {
  AIMessageChunk total("Hel");
  AIMessageChunk second("lo");
  second.usage_metadata = make_usage_metadata(1, 2);
  AIMessageChunk third("", {make_tool_call("t", {}, "c")}, make_usage_metadata(0, 3), {{"finish_reason", "stop"}});
  // `total` starts without usage: it takes (1, 2) from the second chunk, then (0, 3) from the
  // third, giving (1, 5).
  total += second;
  total += third;
  AIMessage whole = total.to_message();
  EXPECT_EQ(whole.content, "Hello");
  EXPECT_EQ(whole.tool_calls.size(), 1u);
  EXPECT_EQ(Json(*whole.usage_metadata), Json(make_usage_metadata(1, 5)));
  EXPECT_EQ(whole.response_metadata.at("finish_reason"), "stop");
  EXPECT_EQ(whole.type(), "ai");
}

TEST(Messages, UsageAddsDetailCounts) {
  JsonObject a = make_usage_metadata(10, 1);
  a["input_token_details"] = JsonObject{{"cache_read", 4}};
  JsonObject b = make_usage_metadata(5, 2);
  b["input_token_details"] = JsonObject{{"cache_read", 1}, {"audio", 2}};
  JsonObject sum = add_usage(a, b);
  // Totals add as well: (10 + 1) + (5 + 2) = 18. A detail found on one side only is carried over,
  // so audio stays 2 while cache_read becomes 4 + 1 = 5.
  EXPECT_EQ(sum.at("input_tokens"), 15);
  EXPECT_EQ(sum.at("total_tokens"), 18);
  EXPECT_EQ(Json(sum.at("input_token_details")), boost::json::parse(R"({"cache_read":5,"audio":2})"));
}

}  // namespace
}  // namespace langchain_core
