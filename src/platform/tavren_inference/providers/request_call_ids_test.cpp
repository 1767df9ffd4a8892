// Calls that share an id go to every service under ids of their own, each result under the id of
// the call it answers.
#include "platform/tavren_inference/providers/request_call_ids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {
namespace {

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

TEST(RequestCallIds, EveryCallOfARequestHasAnIdOfItsOwn) {
  const std::string long_id(40, 'a');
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
      {"empty ids", {calling({"", ""}), answering(""), answering("")}, {"c:", "c:_2", "r:", "r:_2"}},
      {"a result beyond its id's calls keeps its id",
       {calling({"x", "x"}), answering("x"), answering("x"), answering("x")},
       {"c:x", "c:x_2", "r:x", "r:x_2", "r:x"}},
      {"a repeated id of the longest length",
       {calling({long_id, long_id}), answering(long_id), answering(long_id)},
       {"c:" + long_id, "c:" + fit_tool_call_id(long_id + "_2"), "r:" + long_id, "r:" + fit_tool_call_id(long_id + "_2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_ids(c.messages), c.sent);
  }
  EXPECT_LE(fit_tool_call_id(long_id + "_2").size(), MAX_TOOL_CALL_ID_LENGTH);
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

  // Reads a request as the service does: id -> city of each call, then each result by its id.
  struct Sent {
    std::map<std::string, std::string> city_of_call;
    std::map<std::string, std::string> name_of_call;
    std::map<std::string, std::string> result_of_city;
    std::set<std::string> misnamed;
    std::size_t calls = 0;
    void call(const std::string& id, const std::string& name, const host::Json& args) {
      ++calls;
      city_of_call[id] = std::string(args.at("city").as_string());
      name_of_call[id] = name;
    }
    void result(const std::string& id, const host::Json& output, const std::string* name = nullptr) {
      const std::string city = city_of_call.contains(id) ? city_of_call[id] : "(no call)";
      result_of_city[city] = output.is_string() ? std::string(output.as_string()) : host::to_json_text(output);
      if (name && *name != name_of_call[id]) misnamed.insert(city);
    }
  };

  const host::JsonObject chat_body = OpenAILMInvoker::request_body("gpt-4o", messages, {}, {});
  const host::JsonObject anthropic_body = AnthropicLMInvoker::request_body("claude-x", messages, {}, {});
  const host::JsonObject bedrock_body = BedrockLMInvoker::request_body(messages, {}, {});
  const host::JsonObject google_body = GoogleLMInvoker::request_body(messages, {}, {});
  Sent chat;
  for (const auto& message : chat_body.at("messages").as_array()) {
    if (const auto* calls = message.as_object().if_contains("tool_calls"))
      for (const auto& call : calls->as_array())
        chat.call(std::string(call.at("id").as_string()), std::string(call.at("function").at("name").as_string()),
                  host::parse_json(call.at("function").at("arguments").as_string()));
    if (message.at("role") == "tool") chat.result(std::string(message.at("tool_call_id").as_string()), message.at("content"));
  }
  Sent anthropic;
  for (const auto& message : anthropic_body.at("messages").as_array())
    if (const auto* blocks = message.at("content").if_array())
      for (const auto& block : *blocks) {
        if (block.at("type") == "tool_use")
          anthropic.call(std::string(block.at("id").as_string()), std::string(block.at("name").as_string()),
                         block.at("input"));
        if (block.at("type") == "tool_result")
          anthropic.result(std::string(block.at("tool_use_id").as_string()), block.at("content"));
      }
  Sent bedrock;
  for (const auto& message : bedrock_body.at("messages").as_array())
    for (const auto& block : message.at("content").as_array()) {
      if (const auto* use = block.as_object().if_contains("toolUse"))
        bedrock.call(std::string(use->at("toolUseId").as_string()), std::string(use->at("name").as_string()),
                     use->at("input"));
      if (const auto* result = block.as_object().if_contains("toolResult"))
        bedrock.result(std::string(result->at("toolUseId").as_string()), result->at("content").at(0).at("text"));
    }
  Sent google;
  for (const auto& content : google_body.at("contents").as_array())
    for (const auto& part : content.at("parts").as_array()) {
      if (const auto* call = part.as_object().if_contains("functionCall"))
        google.call(std::string(call->at("id").as_string()), std::string(call->at("name").as_string()), call->at("args"));
      if (const auto* response = part.as_object().if_contains("functionResponse")) {
        const std::string name(response->at("name").as_string());
        google.result(std::string(response->at("id").as_string()), response->at("response").at("result"), &name);
      }
    }

  for (const auto& [service, sent] : std::map<std::string, Sent>{
           {"chat completions", chat}, {"messages", anthropic}, {"converse", bedrock}, {"generateContent", google}}) {
    SCOPED_TRACE(service);
    EXPECT_EQ(sent.city_of_call.size(), sent.calls) << "two calls under one id";
    EXPECT_EQ(sent.result_of_city, expected);
    EXPECT_EQ(sent.misnamed, std::set<std::string>{});
  }
}

}  // namespace
}  // namespace tavren_inference::providers
