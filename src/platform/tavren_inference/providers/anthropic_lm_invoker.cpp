/*
 * Turns conversations into Anthropic Messages API requests and the answers back into LMOutput.
 * Both paths share request_body; a request with an event emitter is then streamed and read event
 * by event, while one without gets a single JSON response. The streamed path gathers blocks by
 * their index and turns them into calls and reasoning only after the stream has ended. Both refuse
 * a tool call cut off by the token limit and report usage, finish reason and duration in the same
 * shape.
 */
#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"

#include <chrono>
#include <map>

#include "host/errors.hpp"
#include "platform/tavren_inference/providers/answer_pieces.hpp"
#include "platform/tavren_inference/providers/provider_events.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"
#include "platform/tavren_inference/providers/request_call_ids.hpp"
#include "platform/tavren_inference/providers/stop_sequences.hpp"
#include "platform/tavren_inference/providers/thinking_budget.hpp"

namespace tavren_inference::providers {

namespace {

constexpr const char* kAnthropicLabel = "Anthropic";
constexpr const char* kVersion = "2023-06-01";
// The API requires max_tokens; this when the caller gives none (above a thinking budget, see
// request_body).
constexpr std::int64_t kDefaultMaxTokens = 4096;
// An ordinary end of turn, as the stop reason says it.
std::string end_of_turn_as_stop(std::string stop_reason) {
  // Other reasons, such as max_tokens, are not in this list of ordinary ends.
  return finish_reason_of(std::move(stop_reason), {"end_turn", "stop_sequence"});
}

// The turn's reasoning comes first, as the service gave it: it refuses a turn with thinking
// blocks that does not begin with them.
// `ids` are the request's ids of its calls and results; `at` is the message's place among them.
host::JsonArray content_blocks(const Message& message, std::size_t at, const RequestCallIds& ids) {
  host::JsonArray blocks;
  for (const Reasoning& reasoning : message.reasoning) blocks.emplace_back(reasoning.to_json());
  for (std::size_t j = 0; j < message.contents.size(); ++j) {
    const MessageContent& content = message.contents[j];
    if (const auto* text = std::get_if<std::string>(&content)) {
      // Empty texts are left out. A message with nothing else yields no blocks, and request_body
      // then drops it.
      if (!text->empty()) blocks.push_back(host::JsonObject{{"type", "text"}, {"text", *text}});
    } else if (const auto* call = std::get_if<ToolCall>(&content)) {
      // Calls and results both take their id from `ids`, because the service matches a tool_result
      // to its tool_use by that id.
      blocks.push_back(host::JsonObject{
          {"type", "tool_use"}, {"id", ids.of(at, j, call->id)}, {"name", call->name}, {"input", call->args}});
    } else if (const auto* result = std::get_if<ToolResult>(&content)) {
      blocks.push_back(host::JsonObject{{"type", "tool_result"},
                                        {"tool_use_id", ids.of(at, j, result->id)},
                                        {"content", output_text(result->output)}});
    } else {
      // What is left is content already in JSON form, passed on as it is. A new alternative in
      // MessageContent needs a branch above, or std::get throws here.
      blocks.push_back(std::get<host::Json>(content));
    }
  }
  return blocks;
}

std::optional<TokenUsage> anthropic_read_usage(const host::JsonObject& object) {
  const auto* usage = host::find(object, "usage");
  // Nothing, rather than zeros, when the answer has no usage object, so that callers can tell "not
  // reported" from a count of 0.
  if (!usage || !usage->is_object()) return std::nullopt;
  return TokenUsage{host::get_int(usage->as_object(), "input_tokens"), host::get_int(usage->as_object(), "output_tokens")};
}

// An answer that stopped at max_tokens in the middle of a tool call has that call's arguments
// cut off: running the call would act on half its input, and the text alone would read as a
// model that wrote bad JSON.
void check_cut_tool_call(const std::string& stop_reason, const std::string& tool_name, const host::JsonObject& body) {
  if (stop_reason != "max_tokens") return;
  // The limit is quoted from the body that was sent, so it shows the caller's own max_tokens where
  // one was given.
  throw host::RuntimeError("Anthropic stopped at the output token limit (stop_reason max_tokens, max_tokens " +
                           host::to_json_text(body.contains("max_tokens") ? body.at("max_tokens") : host::Json(nullptr)) +
                           ") inside tool call '" + tool_name + "': raise max_tokens or ask for a shorter answer");
}

}  // namespace

// The base URL is trimmed before the endpoint's path is added, and url_ is then used unchanged for
// each request.
AnthropicLMInvoker::AnthropicLMInvoker(ModelId model_id, std::string base_url, std::string api_key, LMInvokerConfig config)
    : BaseLMInvoker(std::move(model_id), std::move(config)),
      url_(trim_base_url(std::move(base_url)) + "/v1/messages"),
      api_key_(std::move(api_key)) {}

// The API key is not among the fields.
host::JsonObject AnthropicLMInvoker::to_json() const {
  return {{"class", std::string(class_name())}, {"model_id", model_id().to_string()}, {"url", url_},
          {"retry_config", retry_config().to_json()}, {"default_hyperparameters", default_hyperparameters()},
          {"output_analytics", output_analytics()}};
}

host::JsonObject AnthropicLMInvoker::request_body(const std::string& model, const std::vector<Message>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  const host::JsonObject& hyperparameters) {
  // Thinking tokens count towards max_tokens, which must be above the budget: none given, the
  // answer keeps the usual room beside the thinking.
  const std::optional<std::int64_t> budget = thinking_budget(hyperparameters);
  // Without a budget this is 4096; with a budget of 2000 it is 6096, which leaves 4096 tokens for
  // the answer. A max_tokens among the hyperparameters replaces it further down.
  host::JsonObject body{{"model", model}, {"max_tokens", kDefaultMaxTokens + budget.value_or(0)}};
  std::string system;
  host::JsonArray turns;
  // Built from the whole list before the loop, as ids are looked up by a message's index in
  // `messages`. System messages and dropped ones count in that index, so it is not the index in
  // `turns`.
  const RequestCallIds ids(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role == MessageRole::SYSTEM) {
      // The API takes system text in a field of its own, not as a turn. Several system messages
      // are joined with a blank line, wherever in the conversation they stand.
      if (!system.empty()) system += "\n\n";
      system += message.text();
      continue;
    }
    host::JsonArray blocks = content_blocks(message, i, ids);
    // Skipped before the role check, so that its neighbours can still merge: user, empty
    // assistant, user becomes one user turn.
    if (blocks.empty()) continue;
    // The API wants turns to alternate; consecutive turns of one role become one.
    if (!turns.empty() && turns.back().as_object().at("role").as_string() == message.role) {
      // Appending keeps the blocks in the order of the messages they came from.
      auto& previous = turns.back().as_object()["content"].as_array();
      for (auto& block : blocks) previous.push_back(std::move(block));
      continue;
    }
    turns.push_back(host::JsonObject{{"role", message.role}, {"content", std::move(blocks)}});
  }
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(turns);
  if (!tools.empty()) {
    host::JsonArray defs;
    for (const auto& tool : tools)
      defs.push_back(host::JsonObject{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
    body["tools"] = std::move(defs);
  }
  // Copied after the fields above, so a caller's value of the same name wins. Stop sequences are
  // held back here and written once below, under the name the API knows.
  for (const auto& [k, v] : hyperparameters)
    if (!is_stop_sequences_name(k)) body[k] = v;
  if (auto stop = stop_sequences_of(hyperparameters)) body["stop_sequences"] = std::move(*stop);
  // Has to follow the copying: only now does the body hold the max_tokens that will be sent, which
  // may be the caller's.
  if (budget) check_limit_above_budget(kAnthropicLabel, body.at("max_tokens"), *budget);
  return body;
}

namespace {

ProviderRequest anthropic_provider_request(const std::string& url, const std::string& key, const host::JsonObject& body) {
  ProviderRequest r{kAnthropicLabel, url, {{"anthropic-version", kVersion}}, host::to_json_text(body), key};
  // With an empty key the header is left out rather than sent empty.
  if (!key.empty()) r.headers.emplace_back("x-api-key", key);
  return r;
}

// `message` is either a whole response or the summary put together from a stream; both hold
// stop_reason and usage at the top level. A missing usage is left out, not reported as zeros.
host::JsonObject anthropic_analytics(const std::string& model, const host::JsonObject& message, double duration) {
  host::JsonObject a{{"model", model}, {"finish_reason", end_of_turn_as_stop(host::get_string(message, "stop_reason"))}};
  if (const auto* usage = host::find(message, "usage")) a["usage"] = *usage;
  a["duration"] = duration;
  return a;
}

}  // namespace

host::Task<LMOutput> AnthropicLMInvoker::_invoke(const Request& request) {
  host::JsonObject body = request_body(model_name(), request.messages, request.tools, request.hyperparameters);
  // The body is moved away here, so nothing below may run on this path; the co_return sees to
  // that.
  if (request.event_emitter) co_return co_await invoke_streamed(request, std::move(body));
  // Taken before the request is sent, so the duration covers the whole wait for the answer.
  const auto start = std::chrono::steady_clock::now();
  host::JsonObject response = co_await post_json(anthropic_provider_request(url_, api_key_, body), retry_config(), request.attempt);
  const auto* content = host::find(response, "content");
  // Only a missing or wrongly typed content is an error. An empty array passes and gives an empty
  // output.
  if (!content || !content->is_array()) throw host::RuntimeError("Anthropic returned a malformed response: no content");
  LMOutput output;
  for (const auto& b : content->as_array()) {
    if (!b.is_object()) continue;
    const auto& block = b.as_object();
    const std::string type = host::get_string(block, "type");
    if (type == "text") {
      // Several text blocks are joined without a separator, just as the streamed path joins its
      // deltas.
      output.response += host::get_string(block, "text");
    } else if (type == "tool_use") {
      const auto* input = host::find(block, "input");
      // A missing input, or one that is not an object, becomes an empty set of arguments.
      output.tool_calls.push_back(ToolCall{host::get_string(block, "id"), host::get_string(block, "name"),
                                           input && input->is_object() ? input->as_object() : host::JsonObject{}});
    } else if (auto reasoning = Reasoning::from_json(block)) {
      // Blocks that are neither text, a tool call nor reasoning are passed over without an error.
      output.reasoning.push_back(std::move(*reasoning));
    }
  }
  const std::string stop_reason = host::get_string(response, "stop_reason");
  // The service writes blocks one after another, so of several calls it is the last that the limit
  // can have cut.
  if (!output.tool_calls.empty()) check_cut_tool_call(stop_reason, output.tool_calls.back().name, body);
  output.token_usage = anthropic_read_usage(response);
  output.finish_reason = end_of_turn_as_stop(stop_reason);
  co_await emit_output_analytics(request.event_emitter, output_analytics(),
                                 anthropic_analytics(model_name(), response, seconds_since(start)));
  co_return output;
}

host::Task<LMOutput> AnthropicLMInvoker::invoke_streamed(const Request& request, host::JsonObject body) {
  const auto start = std::chrono::steady_clock::now();
  // Set before the next line turns the body into text; a later change would not reach the request.
  body["stream"] = true;
  const ProviderRequest wire = anthropic_provider_request(url_, api_key_, body);
  // `request` and `body` are captured by reference. That holds because this coroutine awaits the
  // reader's end below, which keeps its own parameters and the caller's request alive. `start` is
  // copied, so the duration counts from before the connection.
  StreamReader read = [this, &request, &body, start](net::StreamedResponse& response) {
    return read_stream(request, body, response, start);
  };
  co_return co_await stream_answer(wire, retry_config(), request.attempt, std::move(read));
}

// Its whole state is local, so each call begins with no text, blocks or usage from a stream read
// before.
host::Task<LMOutput> AnthropicLMInvoker::read_stream(const Request& request, const host::JsonObject& body,
                                                     net::StreamedResponse& response,
                                                     std::chrono::steady_clock::time_point start) {
  // What has come of one content block so far. `json` collects the argument text of a tool call
  // and is parsed only after the stream.
  struct Block {
    std::string type, id, name, json;
    Reasoning reasoning;  // of a thinking or redacted_thinking block
  };
  // Ordered by the service's block index, so calls and reasoning come out in that order however
  // their events arrived.
  std::map<std::int64_t, Block> blocks;
  LMOutput output;
  AnswerPieces answer;
  TokenUsage usage;
  // Kept apart from the counts, since a count of 0 can also be a reported one.
  bool has_usage = false;
  host::JsonObject summary;  // stop_reason and usage, for anthropic_analytics
  bool stopped = false;
  auto events = response.sse_events();
  // The two flags are worked out anew for each event: whether a stop reason and whether usage have
  // come so far.
  while (auto event = co_await next_event(response, events, kAnthropicLabel, retry_config(),
                                          {!host::get_string(summary, "stop_reason").empty(), has_usage})) {
    if (event->event == "ping") continue;
    host::JsonObject piece = parse_stream_piece(kAnthropicLabel, event->data);
    // The event's own name stands in when the data has no type.
    const std::string type = host::get_string(piece, "type", event->event);
    if (type == "error") raise_stream_error(kAnthropicLabel, event->data, api_key_, !answer.empty());
    if (type == "message_start") {
      if (const auto* m = host::find(piece, "message"); m && m->is_object())
        if (auto u = anthropic_read_usage(m->as_object())) {
          // The input count is taken from this event alone; message_delta below updates only the
          // output count.
          usage.input_tokens = u->input_tokens;
          usage.output_tokens = u->output_tokens;
          has_usage = true;
        }
    } else if (type == "content_block_start") {
      const auto* cb = host::find(piece, "content_block");
      if (!cb || !cb->is_object()) continue;
      // Creates the entry on first sight of the index; later deltas with that index add to it.
      Block& block = blocks[host::get_int(piece, "index")];
      block.type = host::get_string(cb->as_object(), "type");
      block.id = host::get_string(cb->as_object(), "id");
      block.name = host::get_string(cb->as_object(), "name");
      // A redacted_thinking block has its content in this event and gets no deltas, so it must be
      // taken here.
      if (auto reasoning = Reasoning::from_json(cb->as_object())) block.reasoning = std::move(*reasoning);
    } else if (type == "content_block_delta") {
      const auto* d = host::find(piece, "delta");
      if (!d || !d->is_object()) continue;
      const auto& delta = d->as_object();
      const std::string delta_type = host::get_string(delta, "type");
      if (delta_type == "text_delta") {
        std::string text = host::get_string(delta, "text");
        // Text skips `blocks` and goes straight into the answer, then to the emitter, so listeners
        // get it while the stream is still running.
        answer.append(text);
        co_await emit_response_chunk(request.event_emitter, text);
      } else if (delta_type == "input_json_delta") {
        // A fragment can end anywhere, even inside a string, so it cannot be parsed by itself.
        blocks[host::get_int(piece, "index")].json += host::get_string(delta, "partial_json");
      } else if (delta_type == "thinking_delta") {
        blocks[host::get_int(piece, "index")].reasoning.thinking += host::get_string(delta, "thinking");
      } else if (delta_type == "signature_delta") {
        // The signature has to stay with its thinking: the service checks it when the block is
        // sent back in a later turn.
        blocks[host::get_int(piece, "index")].reasoning.signature += host::get_string(delta, "signature");
      }
    } else if (type == "message_delta") {
      if (const auto* d = host::find(piece, "delta"); d && d->is_object())
        summary["stop_reason"] = host::get_string(d->as_object(), "stop_reason");
      if (const auto* u = host::find(piece, "usage"); u && u->is_object()) {
        // The service reports a running total, so it replaces the earlier count instead of adding
        // to it. With 12 in and 1 out at the start and 30 here, the usage is 12 and 30; without a
        // count the earlier one stays.
        usage.output_tokens = host::get_int(u->as_object(), "output_tokens", usage.output_tokens);
        has_usage = true;
      }
    } else if (type == "message_stop") {
      stopped = true;
      // Leaves the loop without waiting for the connection to close.
      break;
    }
  }
  const std::string stop_reason = host::get_string(summary, "stop_reason");
  // The answer is whole once the service has said why it stopped, or sent message_stop.
  require_complete(kAnthropicLabel, stopped || !stop_reason.empty(), "message_stop");
  output.response = answer.take();
  for (auto& [index, block] : blocks) {
    if (block.type == "thinking" || block.type == "redacted_thinking") {
      // Moving out of the map is fine, as `blocks` is not read again after this loop.
      output.reasoning.push_back(std::move(block.reasoning));
      continue;
    }
    // Text blocks are passed over here because their text is already in the response.
    if (block.type != "tool_use") continue;
    // Comes before the parsing: cut-off arguments are broken JSON, and parse_arguments would
    // otherwise meet them first and hide the real cause.
    check_cut_tool_call(stop_reason, block.name, body);
    output.tool_calls.push_back(ToolCall{block.id, block.name, parse_arguments(kAnthropicLabel, block.json)});
  }
  output.finish_reason = end_of_turn_as_stop(stop_reason);
  if (has_usage) {
    output.token_usage = usage;
    // Rebuilt from the merged counts, so the analytics show the same numbers as the output's
    // token_usage.
    summary["usage"] = host::JsonObject{{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}};
  }
  co_await emit_output_analytics(request.event_emitter, output_analytics(),
                                 anthropic_analytics(model_name(), summary, seconds_since(start)));
  co_return output;
}

}  // namespace tavren_inference::providers
