#include "examples/frame/pretty_print.hpp"

#include <gtest/gtest.h>

#include "host/json.hpp"

namespace {

using tavren_agents::examples::frame::pretty_format;

TEST(PrettyFormatTest, ShortRecordsStayOnOneLineWithSortedKeys) {
  EXPECT_EQ(pretty_format(host::parse_json(R"({"b": [true, null], "a": 1})")), "{'a': 1, 'b': [True, None]}");
  EXPECT_EQ(pretty_format(host::parse_json("[]")), "[]");
}

TEST(PrettyFormatTest, LongRecordsBreakPerEntryAlignedAfterTheirKeys) {
  const host::Json chunk = host::parse_json(R"({"status": "success", "task_state": "working",
    "content": "Processing with tools: time_tool, google_serper", "final": false,
    "metadata": {"kind": "agent_thinking_step", "status": "running", "time": 0.123,
      "tool_info": {"tool_calls": [{"name": "time_tool", "args": {"datetime_format": "%m/%d/%y %H:%M:%S"}, "id": "call_1"}]}}})");
  EXPECT_EQ(pretty_format(chunk),
            "{'content': 'Processing with tools: time_tool, google_serper',\n"
            " 'final': False,\n"
            " 'metadata': {'kind': 'agent_thinking_step',\n"
            "              'status': 'running',\n"
            "              'time': 0.123,\n"
            "              'tool_info': {'tool_calls': [{'args': {'datetime_format': '%m/%d/%y '\n"
            "                                                                        '%H:%M:%S'},\n"
            "                                            'id': 'call_1',\n"
            "                                            'name': 'time_tool'}]}},\n"
            " 'status': 'success',\n"
            " 'task_state': 'working'}");
}

TEST(PrettyFormatTest, LongTextsSplitIntoAdjacentPiecesAtWordEnds) {
  const host::Json record = host::parse_json(
      R"({"content": "The weather in Jakarta is 32°C, Partly cloudy with high humidity. And then some more words to make it long enough for splitting."})");
  EXPECT_EQ(pretty_format(record),
            "{'content': 'The weather in Jakarta is 32°C, Partly cloudy with high humidity. '\n"
            "            'And then some more words to make it long enough for splitting.'}");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  EXPECT_EQ(pretty_format(host::Json(words)),
            "('word word word word word word word word word word word word word word word '\n"
            " 'word word word word word word word word word word word word word word word ')");
}

TEST(PrettyFormatTest, LongListsPutEveryItemOnItsOwnLine) {
  host::JsonArray numbers;
  for (int i = 0; i < 30; ++i) numbers.emplace_back(i);
  const std::string out = pretty_format(host::JsonArray{numbers, host::JsonObject{{"x", "y"}}});
  EXPECT_EQ(out.substr(0, 12), "[[0,\n  1,\n  ");
  EXPECT_EQ(out.substr(out.size() - 19), "  29],\n {'x': 'y'}]");
}

}  // namespace

namespace {

TEST(ReprMaskingTest, HidesTheKeyAtAnyDepthAndKeepsOrder) {
  const host::Json metadata = host::parse_json(
      R"({"tool_configs": {"currency_exchange": {"tenant_id": "standard_business", "auth_key": "basicplan_pw_318"}},
          "list": [{"auth_key": 1}], "auth_key": "x"})");
  EXPECT_EQ(tavren_agents::examples::frame::repr_masking(metadata, "auth_key"),
            "{'tool_configs': {'currency_exchange': {'tenant_id': 'standard_business', 'auth_key': '***'}}, "
            "'list': [{'auth_key': '***'}], 'auth_key': '***'}");
}

}  // namespace
