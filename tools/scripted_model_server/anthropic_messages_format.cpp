#include "scripted_model_server/anthropic_messages_format.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/codec.hpp"
#include "net/sse.hpp"
#include "scripted_model_server/event_stream.hpp"

namespace scripted_model_server::anthropic_messages {

namespace {

// The server's check of a reasoning block it gave: a digest of the block's content. It is no
// secret (anyone may compute it); it only tells a block sent back as it was from one changed on
// the way, which is all the service's own signature is checked for here.
std::string seal(std::string_view content) {
  return host::sha256_hex(std::string("scripted-model-server reasoning:") + std::string(content));
}

// A redacted block's data: what stands for the withheld reasoning, and its seal.
std::string redacted_data(std::size_t call_number) {
  const std::string withheld = "withheld-reasoning-" + std::to_string(call_number);
  return withheld + "." + seal(withheld);
}

// The type of a content block; a member that is no object has none.
std::string type_of(const host::Json& block) {
  const auto* b = block.if_object();
  return b ? host::get_string(*b, "type") : std::string();
}

bool is_reasoning(const host::Json& block) {
  const std::string type = type_of(block);
  return type == "thinking" || type == "redacted_thinking";
}

bool is_unchanged(const host::JsonObject& block) {
  if (host::get_string(block, "type") == "thinking")
    return host::get_string(block, "signature") == seal(host::get_string(block, "thinking"));
  const std::string data = host::get_string(block, "data");
  const auto dot = data.rfind('.');
  return dot != std::string::npos && data.substr(dot + 1) == seal(std::string_view(data).substr(0, dot));
}

const char* error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

// The turn's finish reason as the service's stop_reason.
std::string stop_reason(const ScriptedTurn& turn) {
  const std::string finish = turn.finish();
  if (finish == "stop") return "end_turn";
  if (finish == "tool_calls") return "tool_use";
  if (finish == "length") return "max_tokens";
  return finish;
}

host::JsonArray reasoning_blocks(const ScriptedTurn& turn, std::size_t call_number) {
  host::JsonArray blocks;
  if (!turn.thinking.empty())
    blocks.push_back(host::JsonObject{{"type", "thinking"}, {"thinking", turn.thinking}, {"signature", seal(turn.thinking)}});
  if (turn.redacted_thinking)
    blocks.push_back(host::JsonObject{{"type", "redacted_thinking"}, {"data", redacted_data(call_number)}});
  return blocks;
}

host::JsonArray tool_use_blocks(const ScriptedTurn& turn, std::size_t call_number) {
  host::JsonArray blocks;
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto* call = turn.tool_calls[i].if_object();
    if (!call) continue;
    std::string id = host::get_string(*call, "id");
    if (id.empty()) id = "toolu_" + std::to_string(call_number) + "_" + std::to_string(i + 1);
    const host::Json* args = host::find(*call, "args");
    blocks.push_back(host::JsonObject{{"type", "tool_use"}, {"id", std::move(id)}, {"name", host::get_string(*call, "name")},
                                      {"input", args ? *args : host::JsonObject{}}});
  }
  return blocks;
}

host::JsonObject message(const std::string& model, std::size_t call_number, host::JsonArray content,
                         host::Json stop, std::int64_t output_tokens, const ScriptedTurn& turn) {
  return {{"id", "msg_scripted_" + std::to_string(call_number)},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(content)},
          {"stop_reason", std::move(stop)},
          {"stop_sequence", nullptr},
          {"usage", host::JsonObject{{"input_tokens", turn.prompt_tokens()}, {"output_tokens", output_tokens}}}};
}

// The blocks of a message's content; a text content holds none.
const host::JsonArray& blocks_of(const host::JsonObject& message) {
  static const host::JsonArray none;
  const host::Json* content = host::find(message, "content");
  return content && content->is_array() ? content->as_array() : none;
}

std::vector<std::string> ids_of(const host::JsonObject& message, std::string_view type, std::string_view key) {
  std::vector<std::string> ids;
  for (const auto& block : blocks_of(message))
    if (const auto* b = block.if_object(); b && host::get_string(*b, "type") == type) ids.push_back(host::get_string(*b, key));
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

HistoryFault fault(std::string message) { return HistoryFault{std::move(message), ""}; }

// Every tool_use of the request under an id of its own, across all its messages.
std::optional<HistoryFault> repeated_id_fault(const host::JsonArray& messages) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const host::JsonObject* message = messages[i].if_object();
    if (!message) continue;
    const host::JsonArray& blocks = blocks_of(*message);
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      if (type_of(blocks[j]) != "tool_use") continue;
      if (seen.insert(host::get_string(blocks[j].as_object(), "id")).second) continue;
      return fault("messages." + std::to_string(i) + ".content." + std::to_string(j) + ": `tool_use` ids must be unique");
    }
  }
  return std::nullopt;
}

// Every tool_use of an assistant message answered by a tool_result at the start of the next
// message (text comes after the results), and every tool_result answering a tool_use of the
// message before it.
std::optional<HistoryFault> pairing_fault(const host::JsonArray& messages) {
  static const host::JsonArray no_blocks;
  std::vector<std::string> calls_before;  // the tool_use ids of the message before
  for (std::size_t i = 0; i <= messages.size(); ++i) {
    const host::JsonObject* message = i < messages.size() ? messages[i].if_object() : nullptr;
    const host::JsonArray& blocks = message ? blocks_of(*message) : no_blocks;
    std::vector<std::string> results;  // those the message begins with
    bool leading = true;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      if (type_of(blocks[j]) != "tool_result") {
        leading = false;
        continue;
      }
      const std::string id = host::get_string(blocks[j].as_object(), "tool_use_id");
      if (std::find(calls_before.begin(), calls_before.end(), id) == calls_before.end())
        return fault("messages." + std::to_string(i) + ".content." + std::to_string(j) +
                     ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                     ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.");
      if (leading) results.push_back(id);
    }
    std::vector<std::string> unanswered;
    for (const auto& id : calls_before)
      if (std::find(results.begin(), results.end(), id) == results.end()) unanswered.push_back(id);
    if (!unanswered.empty())
      return fault("messages." + std::to_string(i - 1) + ": `tool_use` ids were found without `tool_result` blocks "
                   "immediately after: " + joined(unanswered) +
                   ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.");
    calls_before = message ? ids_of(*message, "tool_use", "id") : std::vector<std::string>{};
  }
  return std::nullopt;
}

bool thinking_enabled(const host::JsonObject& body) {
  const host::Json* thinking = host::find(body, "thinking");
  return thinking && thinking->is_object() && host::get_string(thinking->as_object(), "type") != "disabled";
}

// Thinking tokens count against max_tokens, so a budget must leave room for the answer.
std::optional<HistoryFault> budget_fault(const host::JsonObject& body) {
  const host::Json* thinking = host::find(body, "thinking");
  if (!thinking || !thinking->is_object() || host::get_string(thinking->as_object(), "type") != "enabled")
    return std::nullopt;
  const host::Json* budget = host::find(thinking->as_object(), "budget_tokens");
  const host::Json* max_tokens = host::find(body, "max_tokens");
  if (!budget || !budget->is_number() || !max_tokens->is_number() ||
      budget->to_number<double>() < max_tokens->to_number<double>())
    return std::nullopt;
  return fault("`max_tokens` must be greater than `thinking.budget_tokens`. Please consult our documentation at "
               "https://docs.claude.com/en/docs/build-with-claude/extended-thinking#max-tokens-and-context-window-size");
}

// Thinking blocks first in any assistant message that has them; with thinking on, the turn of
// calls whose results end the request begins with them; and the latest assistant message's
// blocks as the service gave them.
std::optional<HistoryFault> reasoning_fault(const host::JsonObject& body, const host::JsonArray& messages) {
  std::optional<std::size_t> latest;  // the latest assistant message
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* message = messages[i].if_object();
    if (!message || host::get_string(*message, "role") != "assistant") continue;
    latest = i;
    const host::JsonArray& blocks = blocks_of(*message);
    if (std::any_of(blocks.begin(), blocks.end(), is_reasoning) && !is_reasoning(blocks.front()))
      return fault("messages." + std::to_string(i) + ".content.0: If an assistant message contains any thinking blocks, "
                   "the first block must be `thinking` or `redacted_thinking`. Found `" + type_of(blocks.front()) + "`.");
  }
  if (!latest) return std::nullopt;
  const host::JsonArray& blocks = blocks_of(messages[*latest].as_object());
  if (thinking_enabled(body) && *latest + 2 == messages.size() && ends_with_tool_result(body) && !blocks.empty() &&
      !is_reasoning(blocks.front()))
    return fault("messages." + std::to_string(*latest) + ".content.0.type: Expected `thinking` or `redacted_thinking`, "
                 "but found `" + type_of(blocks.front()) +
                 "`. When `thinking` is enabled, a final `assistant` message must start with a thinking block "
                 "(preceeding the lastmost set of `tool_use` and `tool_result` blocks). We recommend you include "
                 "thinking blocks from previous turns. To avoid this requirement, disable `thinking`.");
  for (std::size_t j = 0; j < blocks.size(); ++j)
    if (is_reasoning(blocks[j]) && !is_unchanged(blocks[j].as_object()))
      return fault("messages." + std::to_string(*latest) + ".content." + std::to_string(j) +
                   ": `thinking` or `redacted_thinking` blocks in the latest assistant message cannot be modified. "
                   "These blocks must remain as they were in the original response.");
  return std::nullopt;
}

net::SseEvent named(host::JsonObject data) {
  net::SseEvent event;
  event.event = host::get_string(data, "type");
  event.data = host::to_json_text(data);
  return event;
}

host::JsonObject block_event(const char* type, std::size_t index, const char* field, host::JsonObject value) {
  return {{"type", type}, {"index", static_cast<std::int64_t>(index)}, {field, std::move(value)}};
}

}  // namespace

bool ends_with_tool_result(const host::JsonObject& body) {
  const auto* messages = host::find(body, "messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
  const auto* last = messages->as_array().back().if_object();
  return last && host::get_string(*last, "role") == "user" && !ids_of(*last, "tool_result", "tool_use_id").empty();
}

std::optional<HistoryFault> request_fault(const host::JsonObject& body, bool strict) {
  const auto* messages = host::find(body, "messages");
  if (!messages || !messages->is_array()) return fault("messages: Field required");
  if (!host::find(body, "max_tokens")) return fault("max_tokens: Field required");
  if (!strict) return std::nullopt;
  if (auto budget = budget_fault(body)) return budget;
  if (auto repeated = repeated_id_fault(messages->as_array())) return repeated;
  if (auto pairing = pairing_fault(messages->as_array())) return pairing;
  return reasoning_fault(body, messages->as_array());
}

net::ServerResponse error(int status, std::string message) { return error(status, std::move(message), nullptr); }

net::ServerResponse error(int status, std::string message, const host::Json& retry_after) {
  net::ServerResponse response = net::ServerResponse::json(
      host::JsonObject{{"type", "error"},
                       {"error", host::JsonObject{{"type", error_type(status)}, {"message", std::move(message)}}}},
      status);
  if (!retry_after.is_null())
    response.headers.emplace_back("retry-after", retry_after.is_string() ? std::string(retry_after.as_string())
                                                                         : host::to_json_text(retry_after));
  return response;
}

net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number) {
  host::JsonArray content = reasoning_blocks(turn, call_number);
  if (!turn.text.empty()) content.push_back(host::JsonObject{{"type", "text"}, {"text", turn.text}});
  for (auto& block : tool_use_blocks(turn, call_number)) content.push_back(std::move(block));
  return net::ServerResponse::json(
      message(model, call_number, std::move(content), host::Json(stop_reason(turn)), turn.completion_tokens(), turn));
}

net::ServerResponse streamed_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number) {
  std::vector<net::SseEvent> events;
  events.push_back(named({{"type", "message_start"}, {"message", message(model, call_number, {}, nullptr, 1, turn)}}));
  events.push_back(named({{"type", "ping"}}));
  std::size_t index = 0;
  auto delta = [&](host::JsonObject value) { events.push_back(named(block_event("content_block_delta", index, "delta", std::move(value)))); };
  auto start = [&](host::JsonObject block) { events.push_back(named(block_event("content_block_start", index, "content_block", std::move(block)))); };
  auto stop = [&] { events.push_back(named({{"type", "content_block_stop"}, {"index", static_cast<std::int64_t>(index++)}})); };
  for (const auto& b : reasoning_blocks(turn, call_number)) {
    const host::JsonObject& block = b.as_object();
    if (host::get_string(block, "type") == "thinking") {
      start({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
      delta({{"type", "thinking_delta"}, {"thinking", block.at("thinking")}});
      delta({{"type", "signature_delta"}, {"signature", block.at("signature")}});
    } else {
      start(block);
    }
    stop();
  }
  std::vector<std::string> texts = turn.chunks;
  if (texts.empty() && !turn.text.empty()) texts.push_back(turn.text);
  if (!texts.empty()) {
    start({{"type", "text"}, {"text", ""}});
    for (const auto& text : texts) delta({{"type", "text_delta"}, {"text", text}});
    stop();
  }
  for (const auto& b : tool_use_blocks(turn, call_number)) {
    const host::JsonObject& block = b.as_object();
    start({{"type", "tool_use"}, {"id", block.at("id")}, {"name", block.at("name")}, {"input", host::JsonObject{}}});
    delta({{"type", "input_json_delta"}, {"partial_json", host::to_json_text(block.at("input"))}});
    stop();
  }
  if (turn.stream_error) {
    // The service ends a stream it cannot finish with an error event in place of its end.
    events.resize(std::min(events.size(), turn.end_after.value_or(events.size())));
    events.push_back(named({{"type", "error"}, {"error", *turn.stream_error}}));
    ScriptedTurn sent_whole = turn;
    sent_whole.end_after.reset();
    return event_stream(std::move(events), sent_whole, LineEnd::lf);
  }
  events.push_back(named({{"type", "message_delta"},
                          {"delta", host::JsonObject{{"stop_reason", stop_reason(turn)}, {"stop_sequence", nullptr}}},
                          {"usage", host::JsonObject{{"output_tokens", turn.completion_tokens()}}}}));
  events.push_back(named({{"type", "message_stop"}}));
  return event_stream(std::move(events), turn, LineEnd::lf);
}

}  // namespace scripted_model_server::anthropic_messages
