#include "platform/tavren_inference/scripted_script.hpp"

#include "host/errors.hpp"

namespace tavren_inference {

ScriptedResponse ScriptedResponse::answer(std::string text, std::optional<TokenUsage> usage) {
  ScriptedResponse r;
  r.text = std::move(text);
  r.usage = usage;
  return r;
}

ScriptedResponse ScriptedResponse::calls(std::vector<ToolCall> tool_calls, std::optional<TokenUsage> usage) {
  ScriptedResponse r;
  r.tool_calls = std::move(tool_calls);
  r.usage = usage;
  return r;
}

ScriptedResponse ScriptedResponse::streamed(std::vector<std::string> chunks, std::optional<TokenUsage> usage) {
  ScriptedResponse r;
  for (const auto& c : chunks) r.text += c;
  r.chunks = std::move(chunks);
  r.usage = usage;
  return r;
}

ScriptedScript::ScriptedScript(std::vector<ScriptedResponse> responses)
    : responses_(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end())) {}

void ScriptedScript::add(ScriptedResponse response) {
  std::lock_guard guard(lock_);
  responses_.push_back(std::move(response));
}

void ScriptedScript::set_responder(Responder responder) {
  std::lock_guard guard(lock_);
  responder_ = std::move(responder);
}

ScriptedResponse ScriptedScript::next(std::string_view model_name) {
  std::unique_lock guard(lock_);
  std::size_t index = served_++;
  if (!responses_.empty()) {
    ScriptedResponse r = std::move(responses_.front());
    responses_.pop_front();
    return r;
  }
  if (responder_) {
    Responder responder = responder_;
    guard.unlock();
    return responder(index);
  }
  throw host::RuntimeError(std::string(model_name) + ": no scripted response left for call " + std::to_string(index + 1));
}

std::size_t ScriptedScript::remaining() const {
  std::lock_guard guard(lock_);
  return responses_.size();
}

}  // namespace tavren_inference
