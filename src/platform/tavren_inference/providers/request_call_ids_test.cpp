// Every call of a request goes to every service under an id of its own that the service takes,
// each result under the id of the call it answers.
#include "platform/tavren_inference/providers/request_call_ids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/tavren_inference/providers/testing/sent_tool_calls.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {
namespace {

using testing::sent_to_each_service;

Message calling(std::vector<std::string> ids) {
  std::vector<ToolCall> calls;
  for (auto& id : ids) calls.push_back(ToolCall{std::move(id), "work", {}});
  return Message::assistant(std::move(calls));
}
Message answering(std::string id) {
  return Message::user(std::vector<ToolResult>{{std::move(id), host::Json("done")}});
}

// The ids the request sends, call by call and result by result: "c:<id>", "r:<id>".
std::vector<std::string> sent_ids(const std::vector<Message>& messages) {
  const RequestCallIds ids(messages);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < messages.size(); ++i)
    for (std::size_t j = 0; j < messages[i].contents.size(); ++j) {
      if (const auto* call = std::get_if<ToolCall>(&messages[i].contents[j])) out.push_back("c:" + ids.of(i, j, call->id));
      if (const auto* result = std::get_if<ToolResult>(&messages[i].contents[j]))
        out.push_back("r:" + ids.of(i, j, result->id));
    }
  return out;
}

TEST(RequestCallIds, EveryCallOfARequestHasAnIdOfItsOwnThatKeepsTheRules) {
  const std::string long_id(40, 'a');
  const std::string too_long(64, 'b');
  const std::string empty = fit_tool_call_id("");
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"ids that do not repeat stay", {calling({"x", "y"}), answering("y"), answering("x")}, {"c:x", "c:y", "r:y", "r:x"}},
      {"two calls of one message under one id",
       {calling({"x", "x"}), answering("x"), answering("x")},
       {"c:x", "c:x_2", "r:x", "r:x_2"}},
      {"an id that a later turn repeats",
       {calling({"x"}), answering("x"), Message::user("next"), calling({"x"}), answering("x")},
       {"c:x", "r:x", "c:x_2", "r:x_2"}},
      {"a new id kept apart from the request's own",
       {calling({"x", "x", "x_2"}), answering("x"), answering("x"), answering("x_2")},
       {"c:x", "c:x_3", "c:x_2", "r:x", "r:x_3", "r:x_2"}},
      {"an empty id alone", {calling({""}), answering("")}, {"c:" + empty, "r:" + empty}},
      {"empty ids", {calling({"", ""}), answering(""), answering("")}, {"c:" + empty, "c:_2", "r:" + empty, "r:_2"}},
      {"an id of a character no service takes, repeated",
       {calling({"call:1", "call:1"}), answering("call:1"), answering("call:1")},
       {"c:" + fit_tool_call_id("call:1"), "c:" + fit_tool_call_id("call:1_2"), "r:" + fit_tool_call_id("call:1"),
        "r:" + fit_tool_call_id("call:1_2")}},
      {"an id too long alone", {calling({too_long}), answering(too_long)},
       {"c:" + fit_tool_call_id(too_long), "r:" + fit_tool_call_id(too_long)}},
      {"a fitted id that another call has already",
       {calling({"call:1", fit_tool_call_id("call:1")}), answering("call:1"), answering(fit_tool_call_id("call:1"))},
       {"c:" + fit_tool_call_id("call:1_2"), "c:" + fit_tool_call_id("call:1"), "r:" + fit_tool_call_id("call:1_2"),
        "r:" + fit_tool_call_id("call:1")}},
      {"a result beyond its id's calls keeps its id",
       {calling({"x", "x"}), answering("x"), answering("x"), answering("x")},
       {"c:x", "c:x_2", "r:x", "r:x_2", "r:x"}},
      {"a result of no call is fitted too", {answering("call:9")}, {"r:" + fit_tool_call_id("call:9")}},
      {"a repeated id of the longest length",
       {calling({long_id, long_id}), answering(long_id), answering(long_id)},
       {"c:" + long_id, "c:" + fit_tool_call_id(long_id + "_2"), "r:" + long_id, "r:" + fit_tool_call_id(long_id + "_2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_ids(c.messages), c.sent);
    // The ids a new call of the conversation keeps clear of: each one sent, once.
    std::unordered_set<std::string> sent;
    for (const std::string& id : c.sent) sent.insert(id.substr(2));
    EXPECT_EQ(sent_tool_call_ids(c.messages), sent);
  }
  EXPECT_LE(fit_tool_call_id(long_id + "_2").size(), MAX_TOOL_CALL_ID_LENGTH);
}

// Conversations whose ids the services refuse or cannot tell apart, as each service is sent
// them: every id keeps the strictest rules, no two calls share one, and each result answers its
// own call.
TEST(RequestCallIds, EachServiceTakesEveryIdAndPairsEachResultWithItsCall) {
  const std::string too_long = "call_" + std::string(59, '7');
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> turns;  // the call ids of each turn
  };
  const std::vector<Case> cases = {
      {"an empty id alone", {{""}}},
      {"empty ids", {{"", ""}}},
      {"empty ids over two turns", {{""}, {"", ""}}},
      {"a colon beside its repeat", {{"call:1", "call:1"}}},
      {"a colon beside its fitted form", {{"call:1", fit_tool_call_id("call:1")}}},
      {"an id too long alone", {{too_long}}},
      {"an id too long beside its fitted form", {{too_long, fit_tool_call_id(too_long)}}},
      {"an id too long over two turns", {{too_long}, {too_long}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call n works on {"n": n} and its result says "out n"; the results of a turn come in the
    // order of its calls, each in a message of its own.
    std::vector<Message> messages{Message::user("go")};
    std::vector<std::pair<std::string, std::string>> expected;
    int n = 0;
    for (const auto& ids : c.turns) {
      std::vector<ToolCall> calls;
      std::vector<std::string> outs;
      for (const std::string& id : ids) {
        calls.push_back(ToolCall{id, "work", {{"n", ++n}}});
        outs.push_back("out " + std::to_string(n));
        expected.emplace_back(host::to_json_text(calls.back().args), outs.back());
      }
      messages.push_back(Message::assistant(std::move(calls)));
      for (std::size_t k = 0; k < ids.size(); ++k)
        messages.push_back(Message::user(std::vector<ToolResult>{{ids[k], host::Json(outs[k])}}));
      messages.push_back(Message::user("next"));
    }
    for (const auto& [service, sent] : sent_to_each_service(messages)) {
      SCOPED_TRACE(service);
      for (const auto* ids : {&sent.call_ids, &sent.result_ids})
        for (const std::string& id : *ids) EXPECT_TRUE(keeps_tool_call_id_rules(id)) << "'" << id << "'";
      EXPECT_EQ(std::set<std::string>(sent.call_ids.begin(), sent.call_ids.end()).size(), sent.call_ids.size());
      std::vector<std::pair<std::string, std::string>> answered;
      for (const auto& [call, output] : sent.answers)
        answered.emplace_back(call.name.empty() ? "(no call)" : host::to_json_text(call.args), output);
      EXPECT_EQ(answered, expected);
    }
  }
}

// One answer calls two tools under one id, and its results come in the order of the calls; a later
// turn uses the id again. Each service is sent every call under an id no other call has, and each
// result under its own call's id (and, for generateContent, under its call's name).
TEST(RequestCallIds, EachServiceIsSentEachResultUnderItsOwnCall) {
  const std::vector<Message> messages{
      Message::user("Weather in Paris and London?"),
      Message::assistant(std::vector<ToolCall>{{"x", "get_weather", {{"city", "Paris"}}},
                                               {"x", "get_forecast", {{"city", "London"}}}}),
      Message::user(std::vector<ToolResult>{{"x", host::Json("18 C in Paris")}}),
      Message::user(std::vector<ToolResult>{{"x", host::Json("9 C in London")}}),
      Message::assistant("Paris is warmer."),
      Message::user("And Rome?"),
      Message::assistant(std::vector<ToolCall>{{"x", "get_weather", {{"city", "Rome"}}}}),
      Message::user(std::vector<ToolResult>{{"x", host::Json("Rain in Rome")}}),
  };
  const std::map<std::string, std::string> expected{
      {"Paris", "18 C in Paris"}, {"London", "9 C in London"}, {"Rome", "Rain in Rome"}};
  for (const auto& [service, sent] : sent_to_each_service(messages)) {
    SCOPED_TRACE(service);
    EXPECT_EQ(std::set<std::string>(sent.call_ids.begin(), sent.call_ids.end()).size(), sent.call_ids.size())
        << "two calls under one id";
    std::map<std::string, std::string> result_of_city;
    for (const auto& [call, output] : sent.answers)
      result_of_city[call.name.empty() ? "(no call)" : std::string(call.args.at("city").as_string())] = output;
    EXPECT_EQ(result_of_city, expected);
  }
}

}  // namespace
}  // namespace tavren_inference::providers
