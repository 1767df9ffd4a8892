// The conversation the model is sent after turns that ended early or histories brought in from
// elsewhere: every AI message's calls are answered by the tool messages right after it, and no
// tool message is left answering nothing.
#include "tavren_agents/agent/langgraph_react_agent_interrupted_calls.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/tavren_inference/providers/testing/sent_tool_calls.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"
#include "tavren_agents/agent/langgraph_react_agent_output.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"

namespace tavren_agents::agent {
// Named, not anonymous: the tests of this folder are compiled together.
namespace interrupted_calls_test {

namespace lc = langchain_core;
using host::Json;
using host::JsonObject;

Json ai(std::vector<std::string> ids) {
  std::vector<JsonObject> calls;
  for (auto& id : ids) calls.push_back(lc::make_tool_call("work", JsonObject{}, Json(std::move(id))));
  return Json(lc::AIMessage(Json(""), std::move(calls)).to_json());
}
Json tool(std::string id, const char* text = "worked") {
  return Json(lc::ToolMessage(Json(text), std::move(id)).to_json());
}
Json human(const char* text) {
  return Json(lc::HumanMessage(Json(text)).to_json());
}
Json answer(const char* text) {
  return Json(lc::AIMessage(Json(text)).to_json());
}

// Weather calls, each for its city, and their answers as the tools node makes them: each names
// its call's tool and arguments.
JsonObject weather_call(const char* id, const char* city) {
  return lc::make_tool_call("get_weather", JsonObject{{"city", city}}, Json(id));
}
Json ai_calling(std::vector<JsonObject> calls) {
  return Json(lc::AIMessage(Json(""), std::move(calls)).to_json());
}
Json weather(const char* id, const char* city, const char* text) {
  return Json(make_tool_result_message(text, weather_call(id, city), 0.1));
}

// A tool message as a thread brought in from elsewhere has it: the tool's name in the standard
// field, and no record of the call it answers.
Json named(const char* id, const char* name, const char* text) {
  lc::ToolMessage message{Json(text), id};
  message.name = name;
  return Json(message.to_json());
}
Json weather_and_time(const char* id) {
  return ai_calling({lc::make_tool_call("weather", JsonObject{}, Json(id)), lc::make_tool_call("time", JsonObject{}, Json(id))});
}

// Each message in short: "h", "ai:c1,c2", "ai" (no calls), "t:c1=worked", "t:c1!" (interrupted).
std::vector<std::string> shown(const host::JsonArray& messages) {
  std::vector<std::string> out;
  for (const Json& message : messages) {
    const std::string type(message.at("type").as_string());
    if (type == "human") {
      out.emplace_back("h");
    } else if (type == "ai") {
      std::string line = "ai";
      const auto& calls = message.at("tool_calls").as_array();
      for (std::size_t i = 0; i < calls.size(); ++i)
        line += (i ? "," : ":") + std::string(calls[i].at("id").as_string());
      out.push_back(line);
    } else {
      const std::string text(message.at("content").as_string());
      out.push_back("t:" + std::string(message.at("tool_call_id").as_string()) +
                    (text == INTERRUPTED_TOOL_CALL_TEXT ? "!" : "=" + text));
    }
  }
  return out;
}

TEST(InterruptedCalls, EveryCallIsAnsweredRightAfterItsMessageAndNoAnswerIsLeftOver) {
  struct Case {
    const char* name;
    host::JsonArray messages;
    std::vector<std::string> sent;  // empty: sent as it stands
  };
  const std::vector<Case> cases = {
      {"answered in the order the tools finished", {human("q"), ai({"c1", "c2"}), tool("c2"), tool("c1")}, {}},
      {"a cut turn that kept one result: both answered, in the order of the calls",
       {human("q"), ai({"c1", "c2"}), tool("c2", "done"), human("next")},
       {"h", "ai:c1,c2", "t:c1!", "t:c2=done", "h"}},
      {"an answer after a later AI message goes back to its call",
       {human("q"), ai({"c1"}), answer("said"), tool("c1", "late"), human("next")},
       {"h", "ai:c1", "t:c1=late", "ai", "h"}},
      {"an answer after the next question goes back to its call",
       {human("q"), ai({"c1", "c2"}), tool("c2", "b"), human("next"), tool("c1", "a")},
       {"h", "ai:c1,c2", "t:c1=a", "t:c2=b", "h"}},
      {"an answer to no call is left out",
       {human("q"), ai({"c1"}), tool("c1"), tool("c9")},
       {"h", "ai:c1", "t:c1=worked"}},
      {"an answer before any call is left out", {tool("c1"), human("q"), answer("a")}, {"h", "ai"}},
      {"a second answer to one call is left out",
       {human("q"), ai({"c1"}), tool("c1", "first"), tool("c1", "second")},
       {"h", "ai:c1", "t:c1=first"}},
      // A model that names no call may reuse an id: an answer belongs to the latest call of its
      // id before it, so an earlier round's answer never answers a later call.
      {"a round that repeats an answered id, cut short",
       {human("one"), ai({"c1"}), tool("c1"), answer("done"), human("two"), ai({"c1"}), human("three")},
       {"h", "ai:c1", "t:c1=worked", "ai", "h", "ai:c1", "t:c1!", "h"}},
      {"a round that repeats an answered id, ended at its last step",
       {human("one"), ai({"c1", "c2"}), tool("c2"), tool("c1"), answer("done"), human("two"), ai({"c1"})},
       {"h", "ai:c1,c2", "t:c2=worked", "t:c1=worked", "ai", "h", "ai:c1", "t:c1!"}},
      // Two calls of one message under one id: its answers go to its calls in order.
      {"two calls of one id, both answered", {human("q"), ai({"c1", "c1"}), tool("c1", "a"), tool("c1", "b")}, {}},
      {"two calls of one id, cut after the first answer",
       {human("q"), ai({"c1", "c1"}), tool("c1", "a"), human("next")},
       {"h", "ai:c1,c1", "t:c1=a", "t:c1!", "h"}},
      // Empty ids, as an id-less server gave them: calls and answers pair by position.
      {"empty ids over two turns, all answered",
       {human("one"), ai({""}), tool("", "a"), answer("done"), human("two"), ai({"", ""}), tool("", "b"),
        tool("", "c")},
       {}},
      {"empty ids, cut after the first answer",
       {human("q"), ai({"", ""}), tool("", "a"), human("next")},
       {"h", "ai:,", "t:=a", "t:!", "h"}},
      // Calls that share an id, answered in the order their tools finished: each answer names
      // its call's tool and arguments, and goes to that call, in the order of the calls.
      {"two calls of one id, the second finished first",
       {human("q"), ai_calling({weather_call("x", "Paris"), weather_call("x", "London")}),
        weather("x", "London", "9 C in London"), weather("x", "Paris", "18 C in Paris")},
       {"h", "ai:x,x", "t:x=18 C in Paris", "t:x=9 C in London"}},
      {"a stored thread with empty ids, the second finished first",
       {human("q"), ai_calling({weather_call("", "Paris"), weather_call("", "Rome")}),
        weather("", "Rome", "Rain in Rome"), weather("", "Paris", "Sun in Paris"), answer("done"), human("next")},
       {"h", "ai:,", "t:=Sun in Paris", "t:=Rain in Rome", "ai", "h"}},
      {"two calls of one id, cut after the second finished",
       {human("q"), ai_calling({weather_call("x", "Paris"), weather_call("x", "London")}),
        weather("x", "London", "9 C in London"), human("next")},
       {"h", "ai:x,x", "t:x!", "t:x=9 C in London", "h"}},
      // Answers that name only their tool, by its name alone: each goes to the call of that name;
      // the order decides only between calls of one name.
      {"two tools of one id answered out of order, named only by their tool",
       {human("q"), weather_and_time("x"), named("x", "time", "12:00"), named("x", "weather", "sunny")},
       {"h", "ai:x,x", "t:x=sunny", "t:x=12:00"}},
      {"two tools of empty ids answered out of order, named only by their tool",
       {human("q"), weather_and_time(""), named("", "time", "12:00"), named("", "weather", "sunny"), answer("done"),
        human("next")},
       {"h", "ai:,", "t:=sunny", "t:=12:00", "ai", "h"}},
      {"two tools of one id cut after the second, named only by its tool",
       {human("q"), weather_and_time("x"), named("x", "time", "12:00"), human("next")},
       {"h", "ai:x,x", "t:x!", "t:x=12:00", "h"}},
      {"answers named by a tool that no call has go by their order",
       {human("q"), weather_and_time("x"), named("x", "clock", "a"), named("x", "clock", "b")},
       {}},
      {"two calls of one id in order, answered in order",
       {human("q"), ai_calling({weather_call("x", "Paris"), weather_call("x", "London")}),
        weather("x", "Paris", "18 C in Paris"), weather("x", "London", "9 C in London")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<host::JsonArray> mended = answer_interrupted_tool_calls(c.messages, "worker");
    EXPECT_EQ(mended.has_value(), !c.sent.empty());
    if (mended) {
      EXPECT_EQ(shown(*mended), c.sent);
    }
  }
}

// A thread brought in from elsewhere (or stored before the tools node kept its record on each
// answer): two tools called under one id, answered out of order by tool messages that name only
// their tool. Each service is sent each answer under its own call, under ids it takes.
TEST(InterruptedCalls, AnswersNamedOnlyByTheirToolReachEachServiceUnderTheirOwnCalls) {
  namespace ti = tavren_inference;
  for (const char* id : {"", "x"}) {
    SCOPED_TRACE(std::string("id '") + id + "'");
    auto scripted = testing::make_scripted_agent({ti::ScriptedResponse::answer("You are welcome.")});
    const host::JsonArray thread{human("Weather and time?"), weather_and_time(id), named(id, "time", "12:00"),
                                 named(id, "weather", "sunny"), answer("Sunny, at noon.")};
    const Json result = host::run_blocking(scripted.agent->arun("Thanks.", JsonObject{{"messages", thread}}));
    EXPECT_EQ(result.at("output"), "You are welcome.");
    const auto request = scripted.invoker->calls().at(0).messages;
    for (const auto& [service, sent] : ti::providers::testing::sent_to_each_service(request)) {
      SCOPED_TRACE(service);
      for (const auto* ids : {&sent.call_ids, &sent.result_ids})
        for (const std::string& sent_id : *ids) EXPECT_TRUE(ti::keeps_tool_call_id_rules(sent_id)) << "'" << sent_id << "'";
      std::map<std::string, std::string> answer_of_tool;
      for (const auto& [call, output] : sent.answers) answer_of_tool[call.name.empty() ? "(no call)" : call.name] = output;
      EXPECT_EQ(answer_of_tool, (std::map<std::string, std::string>{{"time", "12:00"}, {"weather", "sunny"}}));
    }
  }
}

}  // namespace interrupted_calls_test
}  // namespace tavren_agents::agent
