#include "scripted_model_server/chat_completions_format.hpp"

#include <vector>

#include "scripted_model_server/event_stream.hpp"

namespace scripted_model_server::chat_completions {

namespace {

host::JsonArray tool_calls_json(const ScriptedTurn& turn, std::size_t call_number, bool with_index) {
  host::JsonArray out;
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto* call = turn.tool_calls[i].if_object();
    if (!call) continue;
    std::string id = host::get_string(*call, "id");
    if (id.empty()) id = "call_" + std::to_string(call_number) + "_" + std::to_string(i + 1);
    const host::Json* args = host::find(*call, "args");
    host::JsonObject function{{"name", host::get_string(*call, "name")},
                              {"arguments", host::to_json_text(args ? *args : host::JsonObject{})}};
    host::JsonObject c{{"id", id}, {"type", "function"}, {"function", std::move(function)}};
    if (with_index) c["index"] = static_cast<std::int64_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

host::JsonObject usage_json(const ScriptedTurn& turn) {
  const std::int64_t in = turn.prompt_tokens();
  const std::int64_t out = turn.completion_tokens();
  return {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}};
}

host::JsonObject chunk(const std::string& model, host::JsonObject delta, host::Json finish_reason) {
  host::JsonObject choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
  return {{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
          {"choices", host::JsonArray{std::move(choice)}}};
}

}  // namespace

bool ends_with_tool_result(const host::JsonObject& body) {
  const auto* messages = host::find(body, "messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
  const auto* last = messages->as_array().back().if_object();
  return last && host::get_string(*last, "role") == "tool";
}

net::ServerResponse error(int status, std::string message, std::string_view type) {
  return net::ServerResponse::json(
      host::JsonObject{{"error", host::JsonObject{{"message", std::move(message)}, {"type", type}, {"code", nullptr}}}},
      status);
}

net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number) {
  host::JsonObject message{{"role", "assistant"}, {"content", turn.text}};
  if (!turn.tool_calls.empty()) {
    message["tool_calls"] = tool_calls_json(turn, call_number, false);
    if (turn.text.empty()) message["content"] = nullptr;
  }
  host::JsonObject choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", turn.finish()}};
  return net::ServerResponse::json(host::JsonObject{{"id", "chatcmpl-scripted"},
                                                    {"object", "chat.completion"},
                                                    {"model", model},
                                                    {"choices", host::JsonArray{std::move(choice)}},
                                                    {"usage", usage_json(turn)}});
}

net::ServerResponse streamed_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number,
                                    bool with_usage) {
  std::vector<host::JsonObject> pieces;
  pieces.push_back(chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr));
  std::vector<std::string> texts = turn.chunks;
  if (texts.empty() && !turn.text.empty()) texts.push_back(turn.text);
  for (const auto& text : texts) pieces.push_back(chunk(model, {{"content", text}}, nullptr));
  if (!turn.tool_calls.empty())
    pieces.push_back(chunk(model, {{"tool_calls", tool_calls_json(turn, call_number, true)}}, nullptr));
  pieces.push_back(chunk(model, {}, host::Json(turn.finish())));
  if (with_usage)
    pieces.push_back({{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
                      {"choices", host::JsonArray{}}, {"usage", usage_json(turn)}});
  std::vector<std::string> data;
  for (const auto& piece : pieces) data.push_back(host::to_json_text(piece));
  data.emplace_back("[DONE]");
  return event_stream(std::move(data));
}

}  // namespace scripted_model_server::chat_completions
