#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/providers/answer_pieces.hpp"
#include "platform/tavren_inference/providers/provider_events.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"
#include "platform/tavren_inference/providers/request_call_ids.hpp"
#include "platform/tavren_inference/providers/stop_sequences.hpp"
#include "platform/tavren_inference/providers/stream_piece_parser.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {

namespace {

void append_content_text(const host::Json* content, std::string& text) {
  if (!content) return;
  if (content->is_string()) {
    text += content->as_string();
    return;
  }
  if (const auto* parts = content->if_array())
    for (const auto& part : *parts)
      if (const auto* p = part.if_object()) text += host::get_string(*p, "text");
}

// The text of a message or a delta, appended to `text`: its content, or the refusal that stands
// in its place (a refusal dropped would pass as an empty answer).
void append_answer_text(const host::JsonObject& message, std::string& text) {
  append_content_text(host::find(message, "content"), text);
  if (const auto* refusal = host::find(message, "refusal"); refusal && refusal->is_string())
    text += refusal->as_string();
}

// The same text as one view: the content string itself when that is all of it, else the text
// put together in `joined`.
std::string_view answer_text(const host::JsonObject& message, std::string& joined) {
  const auto* content = host::find(message, "content");
  const auto* refusal = host::find(message, "refusal");
  if (content && content->is_string() && !(refusal && refusal->is_string())) return content->as_string();
  joined.clear();
  append_answer_text(message, joined);
  return joined;
}

// The URL's host in lower case, as host names compare without regard to case; empty for a URL
// that does not parse.
std::string url_host(const std::string& url) {
  std::string host;
  try {
    host = net::parse_url(url).host;
  } catch (const host::ValueError&) {
    return {};
  }
  // ASCII only, whatever the program's locale: a host name is ASCII (its Unicode labels are in
  // their xn-- form).
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return host;
}

// OpenAI's own service, at api.openai.com or a regional host (eu.api.openai.com).
bool openai_host(const std::string& host) { return host == "api.openai.com" || host.ends_with(".api.openai.com"); }

// An Azure OpenAI resource (RESOURCE.openai.azure.com).
bool azure_host(const std::string& host) { return host.ends_with(".openai.azure.com"); }

// The "api-version" of the URL's query, which Azure's requests carry; none elsewhere.
std::optional<std::string> api_version(const std::string& url) {
  const auto query = url.find('?');
  if (query == std::string::npos) return std::nullopt;
  const auto params = net::parse_query(std::string_view(url).substr(query + 1));
  const auto version = params.find("api-version");
  if (version == params.end()) return std::nullopt;
  return version->second;
}

// Whether an api-version is dated ("2024-10-21", "2024-08-01-preview") before `day`; undated
// versions ("v1", "latest", "preview") follow the newest.
bool dated_before(const std::string& version, std::string_view day) {
  const bool dated = version.size() >= 10 && std::isdigit(static_cast<unsigned char>(version[0])) &&
                     version[4] == '-' && version[7] == '-';
  return dated && version.compare(0, 10, day) < 0;
}

// Azure refuses stream_options before the api-version dated 2024-08-01 (a preview; the first
// general version with it is 2024-10-21).
bool takes_stream_options(const std::string& url) {
  const auto version = api_version(url);
  return !version || !dated_before(*version, "2024-08-01");
}

// max_completion_tokens replaced max_tokens at OpenAI (its reasoning models refuse max_tokens) and
// in Azure's api-version 2024-09-01-preview (its reasoning deployments take no other); Azure's v1
// route (RESOURCE.openai.azure.com/openai/v1) takes no api-version and follows the newest. A
// server that only speaks the format may know max_tokens alone.
bool takes_max_completion_tokens(const std::string& url) {
  const std::string host = url_host(url);
  if (openai_host(host)) return true;
  const auto version = api_version(url);
  if (!version) return azure_host(host);
  return !dated_before(*version, "2024-09-01");
}

// The arguments of a call; when the server stopped at the token limit in the middle of them,
// an error that says so (the text alone would read as a model that wrote bad JSON).
host::JsonObject call_arguments(const std::string& label, const std::string& name, const std::string& arguments,
                                const std::string& finish_reason) {
  try {
    return parse_arguments(label, arguments);
  } catch (const host::RuntimeError&) {
    if (finish_reason != "length") throw;
    throw host::RuntimeError(label + " stopped at the output token limit (finish_reason length) inside the arguments of "
                             "tool call '" + name + "': raise max_completion_tokens or ask for a shorter answer");
  }
}

// A call's id as the server gave it. A server that only speaks the format may name no call; the
// id keys the call's result, its stored output and the references to it for the rest of the
// thread, and goes back with the call, so such a call gets one of its own.
std::string call_id(std::string given) { return given.empty() ? new_tool_call_id() : given; }

std::optional<TokenUsage> read_usage(const host::JsonObject& response) {
  const auto* usage = host::find(response, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  const auto& u = usage->as_object();
  return TokenUsage{host::get_int(u, "prompt_tokens"), host::get_int(u, "completion_tokens")};
}

host::JsonObject analytics(const std::string& model, const std::string& finish_reason, const host::JsonObject& response,
                           double duration) {
  host::JsonObject a;
  a["model"] = model;
  a["finish_reason"] = finish_reason;
  if (const auto* usage = host::find(response, "usage")) a["usage"] = *usage;
  a["duration"] = duration;
  return a;
}

}  // namespace

host::JsonArray chat_completions_tools(const std::vector<ToolDefinition>& tools) {
  host::JsonArray out;
  for (const auto& tool : tools) {
    host::JsonObject function{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}};
    out.push_back(host::JsonObject{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

host::JsonArray chat_completions_messages(const std::vector<Message>& messages) {
  const RequestCallIds ids(messages);
  host::JsonArray out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    host::JsonArray parts;
    bool only_text = true;
    host::JsonArray calls;
    for (std::size_t j = 0; j < message.contents.size(); ++j) {
      const MessageContent& content = message.contents[j];
      if (const auto* text = std::get_if<std::string>(&content)) {
        parts.push_back(host::JsonObject{{"type", "text"}, {"text", *text}});
      } else if (const auto* call = std::get_if<ToolCall>(&content)) {
        host::JsonObject function{{"name", call->name}, {"arguments", host::to_json_text(call->args)}};
        calls.push_back(
            host::JsonObject{{"id", ids.of(i, j, call->id)}, {"type", "function"}, {"function", std::move(function)}});
      } else if (const auto* result = std::get_if<ToolResult>(&content)) {
        out.push_back(host::JsonObject{
            {"role", "tool"}, {"tool_call_id", ids.of(i, j, result->id)}, {"content", output_text(result->output)}});
      } else {
        parts.push_back(std::get<host::Json>(content));
        only_text = false;
      }
    }
    if (parts.empty() && calls.empty()) continue;  // a message of tool results only
    host::JsonObject m{{"role", message.role}};
    if (only_text) {
      std::string text = message.text();
      if (!text.empty() || calls.empty())
        m["content"] = text;
      else
        m["content"] = nullptr;
    } else {
      m["content"] = std::move(parts);
    }
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
  }
  return out;
}

OpenAILMInvoker::OpenAILMInvoker(ModelId model_id, ChatCompletionsEndpoint endpoint, LMInvokerConfig config)
    : BaseLMInvoker(std::move(model_id), std::move(config)), endpoint_(std::move(endpoint)) {
  if (!endpoint_.max_completion_tokens) endpoint_.max_completion_tokens = takes_max_completion_tokens(endpoint_.url);
  if (!endpoint_.stream_options) endpoint_.stream_options = takes_stream_options(endpoint_.url);
}

host::JsonObject OpenAILMInvoker::to_json() const {
  return {{"class", std::string(class_name())},
          {"model_id", model_id().to_string()},
          {"url", endpoint_.url},
          {"retry_config", retry_config().to_json()},
          {"default_hyperparameters", default_hyperparameters()},
          {"output_analytics", output_analytics()}};
}

host::JsonObject OpenAILMInvoker::request_body(const std::string& model, const std::vector<Message>& messages,
                                               const std::vector<ToolDefinition>& tools,
                                               const host::JsonObject& hyperparameters) {
  host::JsonObject body;
  if (!model.empty()) body["model"] = model;
  body["messages"] = chat_completions_messages(messages);
  if (!tools.empty()) body["tools"] = chat_completions_tools(tools);
  for (const auto& [k, v] : hyperparameters)
    if (!is_stop_sequences_name(k)) body[k] = v;
  // Chat completions have no stop_sequences field: the stop sequences go as one list in "stop".
  if (auto stop = stop_sequences_of(hyperparameters)) body["stop"] = std::move(*stop);
  return body;
}

host::Task<LMOutput> OpenAILMInvoker::_invoke(const Request& request) {
  // Told now, a missing key is not mistaken for an unreachable host or a refused request.
  if (endpoint_.key.empty() && !endpoint_.key_variable.empty())
    throw host::ValueError(endpoint_.label + " API key not set: set the " + endpoint_.key_variable +
                           " environment variable or pass an API key");
  host::JsonObject body = request_body(endpoint_.send_model ? model_name() : std::string(), request.messages,
                                       request.tools, request.hyperparameters);
  if (*endpoint_.max_completion_tokens)
    if (auto limit = body.find("max_tokens"); limit != body.end()) {
      if (!body.contains("max_completion_tokens")) body["max_completion_tokens"] = limit->value();
      body.erase("max_tokens");
    }
  if (request.event_emitter) co_return co_await invoke_streamed(request, std::move(body));
  co_return co_await invoke_whole(request, std::move(body));
}

namespace {

ProviderRequest provider_request(const ChatCompletionsEndpoint& endpoint, const host::JsonObject& body) {
  ProviderRequest r{endpoint.label, endpoint.url, {}, host::to_json_text(body), endpoint.key};
  if (!endpoint.key.empty())
    r.headers.emplace_back(endpoint.key_header,
                           net::iequals(endpoint.key_header, "Authorization") ? "Bearer " + endpoint.key : endpoint.key);
  return r;
}

}  // namespace

host::Task<LMOutput> OpenAILMInvoker::invoke_whole(const Request& request, host::JsonObject body) {
  const auto start = std::chrono::steady_clock::now();
  host::JsonObject response = co_await post_json(provider_request(endpoint_, body), retry_config(), request.attempt);
  const auto* choices = host::find(response, "choices");
  if (!choices || !choices->is_array() || choices->as_array().empty() || !choices->as_array()[0].is_object())
    throw host::RuntimeError(endpoint_.label + " returned a malformed response: no choices");
  const auto& choice = choices->as_array()[0].as_object();
  const auto* message = host::find(choice, "message");
  if (!message || !message->is_object())
    throw host::RuntimeError(endpoint_.label + " returned a malformed response: no message");
  const auto& m = message->as_object();
  LMOutput output;
  append_answer_text(m, output.response);
  output.finish_reason = host::get_string(choice, "finish_reason");
  if (const auto* calls = host::find(m, "tool_calls"); calls && calls->is_array()) {
    for (const auto& c : calls->as_array()) {
      if (!c.is_object()) continue;
      const auto& call = c.as_object();
      const auto* function = host::find(call, "function");
      if (!function || !function->is_object()) continue;
      const auto& f = function->as_object();
      const std::string name = host::get_string(f, "name");
      output.tool_calls.push_back(ToolCall{call_id(host::get_string(call, "id")), name,
                                           call_arguments(endpoint_.label, name, host::get_string(f, "arguments"),
                                                          output.finish_reason)});
    }
  }
  output.token_usage = read_usage(response);
  co_await emit_output_analytics(request.event_emitter, output_analytics(),
                                 analytics(model_name(), output.finish_reason, response, seconds_since(start)));
  co_return output;
}

host::Task<LMOutput> OpenAILMInvoker::invoke_streamed(const Request& request, host::JsonObject body) {
  const auto start = std::chrono::steady_clock::now();
  body["stream"] = true;
  if (*endpoint_.stream_options) body["stream_options"] = host::JsonObject{{"include_usage", true}};
  const ProviderRequest wire = provider_request(endpoint_, body);
  StreamReader read = [this, &request, start](net::StreamedResponse& response) {
    return read_stream(request, response, start);
  };
  co_return co_await stream_answer(wire, retry_config(), request.attempt, std::move(read));
}

host::Task<LMOutput> OpenAILMInvoker::read_stream(const Request& request, net::StreamedResponse& response,
                                                  std::chrono::steady_clock::time_point start) {
  struct PartialCall {
    std::string id, name, arguments;
  };
  // Calls in the order they began; `open` maps an index to the call that its pieces go on. A
  // piece with a new id starts a new call at its index: servers that speak the format but count
  // every call at index 0 would otherwise have several calls run together into one.
  std::vector<PartialCall> calls;
  std::map<std::int64_t, std::size_t> open;
  LMOutput output;
  AnswerPieces answer;
  std::string joined;
  std::string finish_reason;
  host::JsonObject last_usage;
  bool done = false;
  StreamPieceParser pieces(endpoint_.label);
  auto events = response.sse_events();
  while (auto event = co_await next_event(response, events, endpoint_.label, retry_config(),
                                          {!finish_reason.empty(), output.token_usage.has_value()})) {
    if (event->data == "[DONE]") {
      done = true;
      break;
    }
    // (Read in place: what is kept of it is copied out.)
    const host::JsonObject& piece = pieces.parse(event->data);
    if (host::find(piece, "error")) raise_stream_error(endpoint_.label, event->data, endpoint_.key, !answer.empty());
    if (auto usage = read_usage(piece)) {
      output.token_usage = usage;
      last_usage = piece;
    }
    const auto* choices = host::find(piece, "choices");
    if (!choices || !choices->is_array()) continue;
    for (const auto& c : choices->as_array()) {
      if (!c.is_object()) continue;
      const auto& choice = c.as_object();
      if (const auto* reason = host::find(choice, "finish_reason"); reason && reason->is_string())
        finish_reason = std::string(reason->as_string());
      const auto* delta = host::find(choice, "delta");
      if (!delta || !delta->is_object()) continue;
      const auto& d = delta->as_object();
      if (const std::string_view text = answer_text(d, joined); !text.empty()) {
        answer.append(text);
        co_await emit_response_chunk(request.event_emitter, text);
      }
      if (const auto* deltas = host::find(d, "tool_calls"); deltas && deltas->is_array()) {
        for (const auto& tc : deltas->as_array()) {
          if (!tc.is_object()) continue;
          const auto& t = tc.as_object();
          const std::string id = host::get_string(t, "id");
          auto at = open.find(host::get_int(t, "index"));
          if (at == open.end() || (!id.empty() && !calls[at->second].id.empty() && calls[at->second].id != id)) {
            calls.emplace_back();
            at = open.insert_or_assign(host::get_int(t, "index"), calls.size() - 1).first;
          }
          PartialCall& call = calls[at->second];
          if (!id.empty()) call.id = id;
          if (const auto* f = host::find(t, "function"); f && f->is_object()) {
            call.name += host::get_string(f->as_object(), "name");
            call.arguments += host::get_string(f->as_object(), "arguments");
          }
        }
      }
    }
  }
  // The answer is whole once the server has said how it ended, or closed the stream with [DONE].
  require_complete(endpoint_.label, done || !finish_reason.empty(), "finish_reason or [DONE]");
  output.response = answer.take();
  output.finish_reason = finish_reason;
  for (auto& call : calls)
    output.tool_calls.push_back(ToolCall{call_id(std::move(call.id)), call.name,
                                         call_arguments(endpoint_.label, call.name, call.arguments, finish_reason)});
  co_await emit_output_analytics(request.event_emitter, output_analytics(),
                                 analytics(model_name(), finish_reason, last_usage, seconds_since(start)));
  co_return output;
}

}  // namespace tavren_inference::providers
