#include "scripted_model_server/chat_completions_format.hpp"

#include <algorithm>
#include <vector>

#include "host/unicode.hpp"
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

// `text` in `parts` pieces of about equal size (fewer when it is shorter), never splitting a
// UTF-8 sequence.
std::vector<std::string> split_text(const std::string& text, std::size_t parts) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t left = std::max<std::size_t>(parts, 1); left > 0 && at < text.size(); --left) {
    std::size_t end = left == 1 ? text.size() : at + std::max<std::size_t>((text.size() - at) / left, 1);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// The tool calls as streamed deltas, one per chunk, as the service sends them: the first names
// the call (id, type, name) with empty arguments, the next ones add its arguments in the turn's
// number of pieces; the calls one after the other, or taking turns by index.
std::vector<host::JsonObject> tool_call_deltas(const ScriptedTurn& turn, std::size_t call_number) {
  const host::JsonArray calls = tool_calls_json(turn, call_number, true);
  std::vector<std::vector<std::string>> pieces;
  for (const auto& call : calls) {
    pieces.push_back({""});
    for (auto& piece : split_text(std::string(call.at("function").at("arguments").as_string()), turn.argument_chunks))
      pieces.back().push_back(std::move(piece));
  }
  std::vector<host::JsonObject> out;
  auto delta = [&](std::size_t call, std::size_t piece) {
    const auto& whole = calls[call].as_object();
    host::JsonObject d{{"index", whole.at("index")}};
    host::JsonObject function{{"arguments", pieces[call][piece]}};
    if (piece == 0) {
      d["id"] = whole.at("id");
      d["type"] = "function";
      function = host::JsonObject{{"name", whole.at("function").at("name")}, {"arguments", ""}};
    }
    d["function"] = std::move(function);
    out.push_back(std::move(d));
  };
  std::size_t rounds = 0;
  for (const auto& p : pieces) rounds = std::max(rounds, p.size());
  if (turn.interleave_calls) {
    for (std::size_t piece = 0; piece < rounds; ++piece)
      for (std::size_t call = 0; call < pieces.size(); ++call)
        if (piece < pieces[call].size()) delta(call, piece);
  } else {
    for (std::size_t call = 0; call < pieces.size(); ++call)
      for (std::size_t piece = 0; piece < pieces[call].size(); ++piece) delta(call, piece);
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

net::ServerResponse error_body(int status, std::string message, std::string_view type, host::Json param, host::Json code) {
  return net::ServerResponse::json(
      host::JsonObject{{"error", host::JsonObject{{"message", std::move(message)}, {"type", type}, {"param", std::move(param)},
                                                  {"code", std::move(code)}}}},
      status);
}

// The longest tool-call id the service takes, in characters.
constexpr std::size_t kLongestToolCallId = 40;

// The service checks the fields of the whole request before it reads the history.
std::optional<HistoryFault> overlong_id(const host::JsonArray& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* message = messages[i].if_object();
    const auto* calls = message ? host::find(*message, "tool_calls") : nullptr;
    if (!calls || !calls->is_array()) continue;
    for (std::size_t j = 0; j < calls->as_array().size(); ++j) {
      const auto* call = calls->as_array()[j].if_object();
      const std::size_t length = call ? host::utf8_length(host::get_string(*call, "id")) : 0;
      if (length <= kLongestToolCallId) continue;
      const std::string field = "messages[" + std::to_string(i) + "].tool_calls[" + std::to_string(j) + "].id";
      return HistoryFault{"Invalid '" + field + "': string too long. Expected a string with maximum length " +
                              std::to_string(kLongestToolCallId) + ", but got a string with length " +
                              std::to_string(length) + " instead.",
                          field, "string_above_max_length"};
    }
  }
  return std::nullopt;
}

}  // namespace

bool ends_with_tool_result(const host::JsonObject& body) {
  const auto* messages = host::find(body, "messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
  const auto* last = messages->as_array().back().if_object();
  return last && host::get_string(*last, "role") == "tool";
}

std::optional<HistoryFault> history_fault(const host::JsonObject& body) {
  const auto* messages = host::find(body, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  const auto& list = messages->as_array();
  if (auto fault = overlong_id(list)) return fault;
  std::vector<std::string> unanswered;  // the calls of the last assistant message still without a result
  auto missing = [&](const std::string& param) {
    std::string ids;
    for (const auto& id : unanswered) ids += (ids.empty() ? "" : ", ") + id;
    return HistoryFault{"An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                        "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids,
                        param};
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* message = list[i].if_object();
    if (!message) continue;
    const std::string param = "messages.[" + std::to_string(i) + "].role";
    const std::string role = host::get_string(*message, "role");
    if (role == "tool") {
      const auto answered = std::find(unanswered.begin(), unanswered.end(), host::get_string(*message, "tool_call_id"));
      if (answered == unanswered.end())
        // The service's own spelling, which clients may match.
        return HistoryFault{"Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                            "'tool_calls'.", param};
      unanswered.erase(answered);
      continue;
    }
    if (!unanswered.empty()) return missing(param);
    if (const auto* calls = host::find(*message, "tool_calls"); role == "assistant" && calls && calls->is_array()) {
      // A new assistant message starts a new set; a tool message then answers only its calls.
      for (const auto& call : calls->as_array())
        if (const auto* c = call.if_object()) unanswered.push_back(host::get_string(*c, "id"));
    }
  }
  if (!unanswered.empty()) return missing("messages");
  return std::nullopt;
}

net::ServerResponse error(int status, std::string message, std::string_view type) {
  return error_body(status, std::move(message), type, nullptr, nullptr);
}

net::ServerResponse refusal(HistoryFault fault) {
  host::Json code = fault.code.empty() ? host::Json(nullptr) : host::Json(std::move(fault.code));
  return error_body(400, std::move(fault.message), "invalid_request_error", host::Json(std::move(fault.param)),
                    std::move(code));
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
  for (auto& delta : tool_call_deltas(turn, call_number))
    pieces.push_back(chunk(model, {{"tool_calls", host::JsonArray{std::move(delta)}}}, nullptr));
  pieces.push_back(chunk(model, {}, host::Json(turn.finish())));
  // Asked for usage, the service adds it in a last chunk of its own and "usage": null to all others.
  if (with_usage) {
    for (auto& piece : pieces) piece["usage"] = nullptr;
    pieces.push_back({{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
                      {"choices", host::JsonArray{}}, {"usage", usage_json(turn)}});
  }
  std::vector<std::string> data;
  for (const auto& piece : pieces) data.push_back(host::to_json_text(piece));
  data.emplace_back("[DONE]");
  return event_stream(std::move(data), turn, LineEnd::lf);
}

}  // namespace scripted_model_server::chat_completions
