#include "platform/tavren_inference/scripted_chat_model.hpp"

namespace tavren_inference {

using host::JsonObject;
using langchain_core::AIMessage;
using langchain_core::AIMessageChunk;
using langchain_core::MessagePtr;

namespace {

std::vector<JsonObject> tool_call_records(const std::vector<ToolCall>& calls) {
  std::vector<JsonObject> out;
  for (const auto& c : calls) out.push_back(langchain_core::make_tool_call(c.name, c.args, host::Json(c.id)));
  return out;
}

void finish(AIMessage& message, const ScriptedResponse& response) {
  message.tool_calls = tool_call_records(response.tool_calls);
  if (response.usage)
    message.usage_metadata = langchain_core::make_usage_metadata(response.usage->input_tokens, response.usage->output_tokens);
  message.response_metadata["finish_reason"] = response.tool_calls.empty() ? "stop" : "tool_calls";
}

}  // namespace

std::vector<std::string> ScriptedChatModel::Call::tool_names() const {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    const host::Json* name = t.if_contains("name");
    out.push_back(name && name->is_string() ? std::string(name->get_string()) : std::string());
  }
  return out;
}

ScriptedChatModel::ScriptedChatModel(std::vector<ScriptedResponse> script, std::string name)
    : script_(std::move(script)), name_(std::move(name)) {}

std::vector<ScriptedChatModel::Call> ScriptedChatModel::calls() const {
  std::lock_guard guard(calls_lock_);
  return calls_;
}

std::size_t ScriptedChatModel::call_count() const {
  std::lock_guard guard(calls_lock_);
  return calls_.size();
}

AIMessage ScriptedChatModel::to_message(const ScriptedResponse& response) {
  AIMessage message(host::Json(response.text));
  finish(message, response);
  return message;
}

ScriptedResponse ScriptedChatModel::take(const std::vector<MessagePtr>& messages, const std::vector<JsonObject>& tools,
                                         const langchain_core::RunnableConfig& config) {
  {
    std::lock_guard guard(calls_lock_);
    std::vector<MessagePtr> copies;
    copies.reserve(messages.size());
    for (const auto& m : messages) copies.push_back(m->clone());
    calls_.push_back(Call{std::move(copies), tools, config.data});
  }
  return script_.next(name_);
}

host::Task<AIMessage> ScriptedChatModel::_agenerate(const std::vector<MessagePtr>& messages,
                                                    const std::vector<JsonObject>& tools,
                                                    const langchain_core::RunnableConfig& config) {
  ScriptedResponse response = take(messages, tools, config);
  if (response.delay > 0) co_await host::sleep(response.delay);
  if (response.error) std::rethrow_exception(response.error);
  co_return to_message(response);
}

host::AsyncGenerator<AIMessageChunk> ScriptedChatModel::_astream(std::vector<MessagePtr> messages,
                                                                 std::vector<JsonObject> tools,
                                                                 langchain_core::RunnableConfig config) {
  auto response = std::make_shared<ScriptedResponse>(take(messages, tools, config));
  return host::make_generator<AIMessageChunk>([response](host::Yield<AIMessageChunk> yield) -> host::Task<> {
    if (response->delay > 0) co_await host::sleep(response->delay);
    if (response->error) std::rethrow_exception(response->error);
    std::vector<std::string> pieces = response->chunks;
    if (pieces.empty()) pieces.push_back(response->text);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      AIMessageChunk chunk{host::Json(pieces[i])};
      if (i + 1 == pieces.size()) finish(chunk, *response);
      co_await yield(std::move(chunk));
    }
  });
}

}  // namespace tavren_inference
