// Tests only: the request each service is sent for one conversation, read as that service reads
// it: the ids of its calls and results, and the call that each result answers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"
#include "platform/tavren_inference/schema.hpp"

namespace tavren_inference::providers::testing {

struct SentCall {
  std::string id;
  std::string name;
  host::JsonObject args;
};

struct SentRequest {
  std::vector<std::string> call_ids;    // in order; a generateContent call sent without an id has none here
  std::vector<std::string> result_ids;  // likewise
  // Each result's output (as text) with the call the service pairs it with: a call of no name
  // where there is none, or, for generateContent, where the response names another tool.
  std::vector<std::pair<SentCall, std::string>> answers;
};

namespace detail {

inline std::string text_of(const host::Json& output) {
  return output.is_string() ? std::string(output.as_string()) : host::to_json_text(output);
}

inline std::string string_at(const host::JsonObject& object, std::string_view key) {
  const host::Json* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The services that pair a result with its call by id alone.
struct ById {
  SentRequest sent;
  std::map<std::string, SentCall> calls;
  void call(std::string id, std::string name, host::JsonObject args) {
    sent.call_ids.push_back(id);
    calls[id] = SentCall{id, std::move(name), std::move(args)};
  }
  void result(const std::string& id, std::string output) {
    sent.result_ids.push_back(id);
    const auto found = calls.find(id);
    sent.answers.emplace_back(found == calls.end() ? SentCall{id, "", {}} : found->second, std::move(output));
  }
};

inline SentRequest read_chat_completions(const host::JsonObject& body) {
  ById read;
  for (const auto& message : body.at("messages").as_array()) {
    const auto& m = message.as_object();
    if (const auto* calls = m.if_contains("tool_calls"))
      for (const auto& call : calls->as_array())
        read.call(string_at(call.as_object(), "id"), std::string(call.at("function").at("name").as_string()),
                  host::parse_json(call.at("function").at("arguments").as_string()).as_object());
    if (m.at("role") == "tool") read.result(string_at(m, "tool_call_id"), text_of(m.at("content")));
  }
  return read.sent;
}

inline SentRequest read_messages(const host::JsonObject& body) {
  ById read;
  for (const auto& message : body.at("messages").as_array())
    if (const auto* blocks = message.at("content").if_array())
      for (const auto& b : *blocks) {
        const auto& block = b.as_object();
        if (block.at("type") == "tool_use")
          read.call(string_at(block, "id"), string_at(block, "name"), block.at("input").as_object());
        if (block.at("type") == "tool_result") read.result(string_at(block, "tool_use_id"), text_of(block.at("content")));
      }
  return read.sent;
}

inline SentRequest read_converse(const host::JsonObject& body) {
  ById read;
  for (const auto& message : body.at("messages").as_array())
    for (const auto& block : message.at("content").as_array()) {
      if (const auto* use = block.as_object().if_contains("toolUse"))
        read.call(string_at(use->as_object(), "toolUseId"), string_at(use->as_object(), "name"),
                  use->at("input").as_object());
      if (const auto* result = block.as_object().if_contains("toolResult")) {
        const auto& content = result->at("content").at(0).as_object();
        const host::Json* text = content.if_contains("text");
        read.result(string_at(result->as_object(), "toolUseId"), text_of(text ? *text : content.at("json")));
      }
    }
  return read.sent;
}

// generateContent pairs the responses of a user content with the calls of the model content
// before it: by id where the response has one, else by their order; the name must match.
inline SentRequest read_generate_content(const host::JsonObject& body) {
  SentRequest sent;
  std::vector<SentCall> turn;
  std::size_t responses = 0;
  for (const auto& content : body.at("contents").as_array()) {
    const bool model = content.at("role") == "model";
    if (model) {
      turn.clear();
      responses = 0;
    }
    for (const auto& part : content.at("parts").as_array()) {
      if (const auto* call = part.as_object().if_contains("functionCall")) {
        const std::string id = string_at(call->as_object(), "id");
        if (call->as_object().contains("id")) sent.call_ids.push_back(id);
        turn.push_back(SentCall{id, string_at(call->as_object(), "name"), call->at("args").as_object()});
      }
      const auto* response = part.as_object().if_contains("functionResponse");
      if (!response || model) continue;
      const auto& r = response->as_object();
      SentCall answered;
      if (r.contains("id")) {
        sent.result_ids.push_back(string_at(r, "id"));
        for (const SentCall& c : turn)
          if (c.id == string_at(r, "id")) answered = c;
      } else if (responses < turn.size()) {
        answered = turn[responses];
      }
      ++responses;
      if (answered.name != string_at(r, "name")) answered = SentCall{};
      const host::JsonObject& payload = r.at("response").as_object();
      const host::Json* result = payload.if_contains("result");
      sent.answers.emplace_back(std::move(answered), text_of(result ? *result : host::Json(payload)));
    }
  }
  return sent;
}

}  // namespace detail

// "chat completions", "messages", "converse" and "generateContent".
inline std::map<std::string, SentRequest> sent_to_each_service(const std::vector<Message>& messages) {
  return {{"chat completions", detail::read_chat_completions(OpenAILMInvoker::request_body("gpt-4o", messages, {}, {}))},
          {"messages", detail::read_messages(AnthropicLMInvoker::request_body("claude-x", messages, {}, {}))},
          {"converse", detail::read_converse(BedrockLMInvoker::request_body(messages, {}, {}))},
          {"generateContent", detail::read_generate_content(GoogleLMInvoker::request_body(messages, {}, {}))}};
}

}  // namespace tavren_inference::providers::testing
