#include "platform/tavren_inference/providers/google_lm_invoker.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/providers/provider_events.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"
#include "platform/tavren_inference/providers/request_call_ids.hpp"
#include "platform/tavren_inference/providers/stop_sequences.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {

namespace {

constexpr const char* kGoogleLabel = "Google";

// Hyperparameter names of the other providers, as generationConfig names them.
const std::map<std::string, std::string, std::less<>>& generation_names() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"max_tokens", "maxOutputTokens"}, {"max_output_tokens", "maxOutputTokens"}, {"top_p", "topP"},
      {"top_k", "topK"}, {"candidate_count", "candidateCount"}, {"presence_penalty", "presencePenalty"},
      {"frequency_penalty", "frequencyPenalty"}, {"response_mime_type", "responseMimeType"}};
  return names;
}

host::JsonObject function_response(const host::Json& output) {
  if (const auto* object = output.if_object()) return *object;
  return {{"result", output}};
}

// Reads one generateContent answer (or one streamed piece) into `output`; returns its text.
std::string read_candidate(const host::JsonObject& piece, LMOutput& output, std::string& finish_reason,
                           std::string& finish_message) {
  std::string text;
  if (const auto* usage = host::find(piece, "usageMetadata"); usage && usage->is_object())
    output.token_usage = TokenUsage{host::get_int(usage->as_object(), "promptTokenCount"),
                                    host::get_int(usage->as_object(), "candidatesTokenCount")};
  const auto* candidates = host::find(piece, "candidates");
  if (!candidates || !candidates->is_array() || candidates->as_array().empty()) return text;
  const auto* candidate = candidates->as_array()[0].if_object();
  if (!candidate) return text;
  if (auto reason = host::get_string(*candidate, "finishReason"); !reason.empty()) finish_reason = reason;
  if (auto message = host::get_string(*candidate, "finishMessage"); !message.empty()) finish_message = message;
  const auto* parts = host::find_path(candidates->as_array()[0], {"content", "parts"});
  if (!parts || !parts->is_array()) return text;
  for (const auto& p : parts->as_array()) {
    if (!p.is_object()) continue;
    const auto& part = p.as_object();
    if (const auto* t = host::find(part, "text"); t && t->is_string()) {
      if (host::get_bool(part, "thought")) continue;
      text += t->as_string();
    }
    if (const auto* fc = host::find(part, "functionCall"); fc && fc->is_object()) {
      const auto& call = fc->as_object();
      std::string id = host::get_string(call, "id");
      const std::string name = host::get_string(call, "name");
      // The service mostly names no call. A call's id keys its result, its stored output and
      // the references to it for the rest of the thread, so it must be the call's alone.
      if (id.empty()) id = new_tool_call_id();
      const auto* args = host::find(call, "args");
      // The signature sits on the part beside the call, and must come back on the same part.
      output.tool_calls.push_back(ToolCall{id, name, args && args->is_object() ? args->as_object() : host::JsonObject{},
                                           host::get_string(part, "thoughtSignature")});
    }
  }
  return text;
}

// A prompt the service refused to answer comes with a block reason and no candidates.
void check_prompt_feedback(const host::JsonObject& piece) {
  const auto* feedback = host::find(piece, "promptFeedback");
  if (!feedback || !feedback->is_object()) return;
  const std::string reason = host::get_string(feedback->as_object(), "blockReason");
  if (reason.empty()) return;
  std::string message = "Google blocked the prompt: blockReason " + reason;
  if (auto detail = host::get_string(feedback->as_object(), "blockReasonMessage"); !detail.empty())
    message += " (" + detail + ")";
  throw host::RuntimeError(message);
}

// An answer that ends with neither text nor calls for any reason but an ordinary stop (a safety
// filter, a malformed function call, the token limit spent on thinking) is no answer: the reason
// is the caller's to know, not an empty text to pass on as final.
void check_empty_answer(const LMOutput& output, const std::string& finish_reason, const std::string& finish_message) {
  if (!output.response.empty() || !output.tool_calls.empty() || finish_reason.empty() || finish_reason == "STOP")
    return;
  std::string message = "Google returned no answer: finishReason " + finish_reason;
  if (!finish_message.empty()) message += " (" + finish_message + ")";
  throw host::RuntimeError(message);
}

// Whether a call's id goes to the service: the one the model gave it does (under the request's id
// for it); an id made up on this side, which the service never gave, does not, and the service
// pairs by the order of the responses instead.
bool goes_to_service(const std::string& id) { return !id.empty() && !is_made_up_tool_call_id(id); }

// A content of the request, made of the consecutive messages of one role.
struct Content {
  std::string role;
  host::JsonArray parts;
  std::vector<std::string> call_ids;  // of a model content: the ids of its calls, in order
  // Of a user content: each function response's place among the parts, and the place of the call
  // it answers among the calls of the model content before it.
  std::vector<std::pair<std::size_t, std::size_t>> responses;
};

// The service pairs the function responses of a turn with its calls by their order (or by id,
// where it gave ids), while results come one message each in the order their tools finished:
// each response takes the place of its call, the other parts keep theirs.
void order_responses(Content& content) {
  auto& responses = content.responses;
  if (responses.size() < 2) return;
  std::vector<std::size_t> places;
  for (const auto& response : responses) places.push_back(response.first);
  std::stable_sort(responses.begin(), responses.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<host::Json> ordered;
  for (const auto& response : responses) ordered.push_back(std::move(content.parts[response.first]));
  for (std::size_t i = 0; i < places.size(); ++i) content.parts[places[i]] = std::move(ordered[i]);
}

// Adds the parts of messages[at] to the content of its role. `turn_calls` are the ids of the
// calls of the model content before a user content. Calls and results go by the request's ids,
// one per call, so that each result takes the name and the place of its own call even where the
// conversation gave two calls one id.
void add_message_parts(const std::vector<Message>& messages, std::size_t at, const RequestCallIds& ids,
                       Content& content, const std::vector<std::string>& turn_calls,
                       std::map<std::string, std::string>& call_names) {
  const Message& message = messages[at];
  for (std::size_t j = 0; j < message.contents.size(); ++j) {
    const MessageContent& item = message.contents[j];
    if (const auto* text = std::get_if<std::string>(&item)) {
      if (!text->empty()) content.parts.push_back(host::JsonObject{{"text", *text}});
    } else if (const auto* call = std::get_if<ToolCall>(&item)) {
      const std::string& request_id = ids.of(at, j, call->id);
      call_names[request_id] = call->name;
      content.call_ids.push_back(request_id);
      host::JsonObject function_call{{"name", call->name}, {"args", call->args}};
      if (goes_to_service(call->id)) function_call["id"] = request_id;
      host::JsonObject part{{"functionCall", std::move(function_call)}};
      if (!call->thought_signature.empty()) part["thoughtSignature"] = call->thought_signature;
      content.parts.push_back(std::move(part));
    } else if (const auto* result = std::get_if<ToolResult>(&item)) {
      const std::string& request_id = ids.of(at, j, result->id);
      auto it = call_names.find(request_id);
      host::JsonObject response{{"name", it != call_names.end() ? it->second : result->id},
                                {"response", function_response(result->output)}};
      if (goes_to_service(result->id) && it != call_names.end()) response["id"] = request_id;
      const std::size_t call_place =
          static_cast<std::size_t>(std::find(turn_calls.begin(), turn_calls.end(), request_id) - turn_calls.begin());
      content.responses.emplace_back(content.parts.size(), call_place);
      content.parts.push_back(host::JsonObject{{"functionResponse", std::move(response)}});
    } else {
      content.parts.push_back(std::get<host::Json>(item));
    }
  }
}

}  // namespace

GoogleLMInvoker::GoogleLMInvoker(ModelId model_id, std::string base_url, std::string api_key, TokenSource token_source,
                                 LMInvokerConfig config)
    : BaseLMInvoker(std::move(model_id), std::move(config)),
      base_url_(trim_base_url(std::move(base_url))),
      api_key_(std::move(api_key)),
      token_source_(std::move(token_source)) {}

host::JsonObject GoogleLMInvoker::to_json() const {
  return {{"class", std::string(class_name())}, {"model_id", model_id().to_string()}, {"base_url", base_url_},
          {"retry_config", retry_config().to_json()}, {"default_hyperparameters", default_hyperparameters()},
          {"output_analytics", output_analytics()}};
}

host::JsonObject GoogleLMInvoker::request_body(const std::vector<Message>& messages,
                                               const std::vector<ToolDefinition>& tools,
                                               const host::JsonObject& hyperparameters) {
  std::map<std::string, std::string> call_names;  // tool-call id -> function name
  std::vector<Content> built;
  Content system;
  const RequestCallIds ids(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role == MessageRole::SYSTEM) {
      add_message_parts(messages, i, ids, system, {}, call_names);
      continue;
    }
    const std::string role = message.role == MessageRole::ASSISTANT ? "model" : "user";
    // Consecutive messages of one role are one content: the results of a turn's parallel calls
    // arrive one message each, and the service wants them answered in one content, as many
    // responses as the turn had calls.
    const bool joins = !built.empty() && built.back().role == role;
    const Content* before = joins ? (built.size() > 1 ? &built[built.size() - 2] : nullptr)
                                  : (built.empty() ? nullptr : &built.back());
    const std::vector<std::string> no_calls;
    const std::vector<std::string>& turn_calls =
        role == "user" && before && before->role == "model" ? before->call_ids : no_calls;
    Content piece{role, {}, {}, {}};
    add_message_parts(messages, i, ids, piece, turn_calls, call_names);
    if (piece.parts.empty()) continue;
    if (!joins) {
      built.push_back(std::move(piece));
      continue;
    }
    Content& content = built.back();
    for (auto& [place, call_place] : piece.responses) content.responses.emplace_back(content.parts.size() + place, call_place);
    for (auto& part : piece.parts) content.parts.push_back(std::move(part));
    for (auto& id : piece.call_ids) content.call_ids.push_back(std::move(id));
  }
  host::JsonArray contents;
  host::JsonArray system_parts = std::move(system.parts);
  for (auto& content : built) {
    order_responses(content);
    contents.push_back(host::JsonObject{{"role", content.role}, {"parts", std::move(content.parts)}});
  }
  host::JsonObject body{{"contents", std::move(contents)}};
  if (!system_parts.empty()) body["systemInstruction"] = host::JsonObject{{"parts", std::move(system_parts)}};
  if (!tools.empty()) {
    host::JsonArray declarations;
    for (const auto& tool : tools) {
      host::JsonObject declaration{{"name", tool.name}, {"description", tool.description}};
      // A tool's arguments are described in JSON Schema (MCP tools hand theirs over as they are,
      // with "$schema", "$ref", "const", "additionalProperties"); "parameters" takes only the
      // service's OpenAPI subset and refuses those, "parametersJsonSchema" takes JSON Schema.
      if (!tool.parameters.empty()) declaration["parametersJsonSchema"] = tool.parameters;
      declarations.push_back(std::move(declaration));
    }
    body["tools"] = host::JsonArray{host::JsonObject{{"functionDeclarations", std::move(declarations)}}};
  }
  host::JsonObject generation;
  for (const auto& [k, v] : hyperparameters) {
    if (k == "safetySettings" || k == "safety_settings" || k == "toolConfig" || k == "tool_config") {
      body[k == "safety_settings" ? "safetySettings" : k == "tool_config" ? "toolConfig" : std::string(k)] = v;
      continue;
    }
    if (is_stop_sequences_name(k)) continue;
    auto it = generation_names().find(k);
    generation[it != generation_names().end() ? it->second : std::string(k)] = v;
  }
  if (auto stop = stop_sequences_of(hyperparameters)) generation["stopSequences"] = std::move(*stop);
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

host::Task<LMOutput> GoogleLMInvoker::_invoke(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  host::JsonObject body = request_body(request.messages, request.tools, request.hyperparameters);
  const bool stream = request.event_emitter != nullptr;
  std::string url = base_url_ + "/v1beta/models/" + net::percent_encode(model_name()) +
                    (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  ProviderRequest call{kGoogleLabel, std::move(url), {}, host::to_json_text(body), api_key_};
  if (token_source_) {
    std::string token = co_await token_source_(retry_config(), request.attempt);
    call.headers.emplace_back("Authorization", "Bearer " + token);
    call.secret = token;
  } else if (!api_key_.empty()) {
    call.headers.emplace_back("x-goog-api-key", api_key_);
  }
  LMOutput output;
  std::string finish_reason, finish_message;
  if (!stream) {
    host::JsonObject response = co_await post_json(call, retry_config(), request.attempt);
    if (!host::find(response, "candidates")) {
      check_prompt_feedback(response);
      throw host::RuntimeError("Google returned a malformed response: no candidates");
    }
    output.response = read_candidate(response, output, finish_reason, finish_message);
  } else {
    // Each attempt reads its own stream from the start.
    StreamReader read = [&](net::StreamedResponse& response) -> host::Task<LMOutput> {
      LMOutput streamed;
      finish_reason.clear();
      finish_message.clear();
      auto events = response.sse_events();
      while (auto event = co_await next_event(response, events, kGoogleLabel, retry_config(),
                                              {!finish_reason.empty(), streamed.token_usage.has_value()})) {
        host::JsonObject piece = parse_stream_piece(kGoogleLabel, event->data);
        if (host::find(piece, "error")) raise_stream_error(kGoogleLabel, event->data, call.secret, !streamed.response.empty());
        check_prompt_feedback(piece);
        std::string text = read_candidate(piece, streamed, finish_reason, finish_message);
        streamed.response += text;
        co_await emit_response_chunk(request.event_emitter, text);
      }
      // The answer is whole once a candidate has said how it finished (a blocked prompt has
      // raised above).
      require_complete(kGoogleLabel, !finish_reason.empty(), "finishReason");
      co_return streamed;
    };
    output = co_await stream_answer(call, retry_config(), request.attempt, std::move(read));
  }
  check_empty_answer(output, finish_reason, finish_message);
  output.finish_reason = finish_reason_of(finish_reason, {"STOP"});
  host::JsonObject analytics{{"model", model_name()}, {"finish_reason", output.finish_reason}};
  if (output.token_usage)
    analytics["usage"] = host::JsonObject{{"promptTokenCount", output.token_usage->input_tokens},
                                          {"candidatesTokenCount", output.token_usage->output_tokens}};
  analytics["duration"] = seconds_since(start);
  co_await emit_output_analytics(request.event_emitter, output_analytics(), std::move(analytics));
  co_return output;
}

}  // namespace tavren_inference::providers
