#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/providers/provider_events.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"
#include "platform/tavren_inference/providers/request_call_ids.hpp"
#include "platform/tavren_inference/providers/stop_sequences.hpp"
#include "platform/tavren_inference/providers/thinking_budget.hpp"

namespace tavren_inference::providers {

namespace {

constexpr const char* kBedrockLabel = "Bedrock";

host::JsonObject tool_result_block(const ToolResult& result, const std::string& id) {
  host::JsonObject content;
  if (result.output.is_object())
    content["json"] = result.output;
  else
    content["text"] = output_text(result.output);
  return {{"toolResult", host::JsonObject{{"toolUseId", id}, {"content", host::JsonArray{std::move(content)}}}}};
}

// Converse carries a model's reasoning as reasoningContent blocks: reasoningText (the text and its
// signature) or redactedContent (the encrypted reasoning, base64).
host::JsonObject reasoning_content_block(const Reasoning& reasoning) {
  host::JsonObject content;
  if (!reasoning.redacted_data.empty())
    content["redactedContent"] = reasoning.redacted_data;
  else
    content["reasoningText"] = host::JsonObject{{"text", reasoning.thinking}, {"signature", reasoning.signature}};
  return {{"reasoningContent", std::move(content)}};
}

std::optional<Reasoning> read_reasoning_content(const host::JsonObject& block) {
  const auto* content = host::find(block, "reasoningContent");
  if (!content || !content->is_object()) return std::nullopt;
  if (const auto* redacted = host::find(content->as_object(), "redactedContent"); redacted && redacted->is_string())
    return Reasoning{"", "", std::string(redacted->as_string())};
  const auto* text = host::find(content->as_object(), "reasoningText");
  if (!text || !text->is_object()) return std::nullopt;
  return Reasoning{host::get_string(text->as_object(), "text"), host::get_string(text->as_object(), "signature")};
}

}  // namespace

BedrockLMInvoker::BedrockLMInvoker(ModelId model_id, AwsCredentials credentials, std::string region,
                                   std::string base_url, LMInvokerConfig config)
    : BaseLMInvoker(std::move(model_id), std::move(config)),
      credentials_(std::move(credentials)),
      region_(std::move(region)),
      base_url_(base_url.empty() ? "https://bedrock-runtime." + region_ + ".amazonaws.com" : trim_base_url(std::move(base_url))) {}

host::JsonObject BedrockLMInvoker::to_json() const {
  return {{"class", std::string(class_name())}, {"model_id", model_id().to_string()}, {"region", region_},
          {"base_url", base_url_}, {"retry_config", retry_config().to_json()},
          {"default_hyperparameters", default_hyperparameters()}, {"output_analytics", output_analytics()}};
}

host::JsonObject BedrockLMInvoker::request_body(const std::vector<Message>& messages,
                                                const std::vector<ToolDefinition>& tools,
                                                const host::JsonObject& hyperparameters) {
  host::JsonArray turns, system;
  const RequestCallIds ids(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // The turn's reasoning first, as the model gave it: it refuses a turn of calls without it.
    host::JsonArray blocks;
    for (const Reasoning& reasoning : message.reasoning) blocks.emplace_back(reasoning_content_block(reasoning));
    for (std::size_t j = 0; j < message.contents.size(); ++j) {
      const MessageContent& content = message.contents[j];
      if (const auto* text = std::get_if<std::string>(&content)) {
        if (!text->empty()) blocks.push_back(host::JsonObject{{"text", *text}});
      } else if (const auto* call = std::get_if<ToolCall>(&content)) {
        blocks.push_back(host::JsonObject{{"toolUse", host::JsonObject{{"toolUseId", ids.of(i, j, call->id)},
                                                                       {"name", call->name},
                                                                       {"input", call->args}}}});
      } else if (const auto* result = std::get_if<ToolResult>(&content)) {
        blocks.push_back(tool_result_block(*result, ids.of(i, j, result->id)));
      } else {
        blocks.push_back(std::get<host::Json>(content));
      }
    }
    if (blocks.empty()) continue;
    if (message.role == MessageRole::SYSTEM) {
      for (auto& b : blocks) system.push_back(std::move(b));
      continue;
    }
    if (!turns.empty() && turns.back().as_object().at("role").as_string() == message.role) {
      auto& previous = turns.back().as_object()["content"].as_array();
      for (auto& b : blocks) previous.push_back(std::move(b));
      continue;
    }
    turns.push_back(host::JsonObject{{"role", message.role}, {"content", std::move(blocks)}});
  }
  host::JsonObject body{{"messages", std::move(turns)}};
  if (!system.empty()) body["system"] = std::move(system);
  if (!tools.empty()) {
    host::JsonArray specs;
    for (const auto& tool : tools)
      specs.push_back(host::JsonObject{{"toolSpec", host::JsonObject{{"name", tool.name},
                                                                     {"description", tool.description},
                                                                     {"inputSchema", host::JsonObject{{"json", tool.parameters}}}}}});
    body["toolConfig"] = host::JsonObject{{"tools", std::move(specs)}};
  }
  host::JsonObject inference, additional;
  for (const auto& [k, v] : hyperparameters) {
    if (k == "max_tokens" || k == "maxTokens") inference["maxTokens"] = v;
    else if (k == "temperature") inference["temperature"] = v;
    else if (k == "top_p" || k == "topP") inference["topP"] = v;
    else if (!is_stop_sequences_name(k)) additional[k] = v;
  }
  if (auto stop = stop_sequences_of(hyperparameters)) inference["stopSequences"] = std::move(*stop);
  // Without a limit the model's maximum applies, which is above any budget it takes.
  if (const auto budget = thinking_budget(hyperparameters); budget && inference.contains("maxTokens"))
    check_limit_above_budget(kBedrockLabel, inference.at("maxTokens"), *budget);
  if (!inference.empty()) body["inferenceConfig"] = std::move(inference);
  if (!additional.empty()) body["additionalModelRequestFields"] = std::move(additional);
  return body;
}

host::Task<LMOutput> BedrockLMInvoker::_invoke(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  SignedRequestParts parts{"POST", base_url_ + "/model/" + net::percent_encode(model_name()) + "/converse",
                           {{"Content-Type", "application/json"}},
                           host::to_json_text(request_body(request.messages, request.tools, request.hyperparameters))};
  sign_sigv4(parts, credentials_, region_, "bedrock", amz_date_now());
  ProviderRequest call{kBedrockLabel, parts.url, std::move(parts.headers), std::move(parts.body), credentials_.secret_access_key};
  const host::Json answer = co_await post_json(call, retry_config(), request.attempt);
  const host::JsonObject& response = answer.as_object();
  const auto* content = host::find_path(answer, {"output", "message", "content"});
  if (!content || !content->is_array()) throw host::RuntimeError("Bedrock returned a malformed response: no output message");
  LMOutput output;
  for (const auto& b : content->as_array()) {
    if (!b.is_object()) continue;
    const auto& block = b.as_object();
    if (const auto* text = host::find(block, "text"); text && text->is_string()) output.response += text->as_string();
    if (auto reasoning = read_reasoning_content(block)) output.reasoning.push_back(std::move(*reasoning));
    if (const auto* use = host::find(block, "toolUse"); use && use->is_object()) {
      const auto& u = use->as_object();
      const auto* input = host::find(u, "input");
      output.tool_calls.push_back(ToolCall{host::get_string(u, "toolUseId"), host::get_string(u, "name"),
                                           input && input->is_object() ? input->as_object() : host::JsonObject{}});
    }
  }
  if (const auto* usage = host::find(response, "usage"); usage && usage->is_object())
    output.token_usage = TokenUsage{host::get_int(usage->as_object(), "inputTokens"), host::get_int(usage->as_object(), "outputTokens")};
  co_await emit_response_chunk(request.event_emitter, output.response);
  output.finish_reason = finish_reason_of(host::get_string(response, "stopReason"), {"end_turn", "stop_sequence"});
  host::JsonObject analytics{{"model", model_name()}, {"finish_reason", output.finish_reason}};
  if (const auto* usage = host::find(response, "usage")) analytics["usage"] = *usage;
  analytics["duration"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await emit_output_analytics(request.event_emitter, output_analytics(), std::move(analytics));
  co_return output;
}

}  // namespace tavren_inference::providers
