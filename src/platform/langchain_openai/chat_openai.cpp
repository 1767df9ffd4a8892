#include "platform/langchain_openai/chat_openai.hpp"

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "platform/tavren_core/async_queue.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"
#include "platform/tavren_inference/providers/provider_http.hpp"

namespace langchain_openai {

namespace {

namespace inference = tavren_inference;
using langchain_core::AIMessage;
using langchain_core::AIMessageChunk;
using langchain_core::MessagePtr;

std::vector<inference::Message> to_inference(const std::vector<MessagePtr>& messages) {
  std::vector<inference::Message> out;
  for (const auto& message : messages) {
    const std::string_view type = message->type();
    if (type == "system") {
      out.push_back(inference::Message::system(message->content));
    } else if (type == "human") {
      out.push_back(inference::Message::user(message->content));
    } else if (const auto* ai = langchain_core::message_as<AIMessage>(message)) {
      inference::Message m = inference::Message::assistant(ai->content);
      for (const auto& call : ai->tool_calls) {
        const auto* args = host::find(call, "args");
        m.contents.emplace_back(inference::ToolCall{host::get_string(call, "id"), host::get_string(call, "name"),
                                                    args && args->is_object() ? args->as_object() : host::JsonObject{}});
      }
      out.push_back(std::move(m));
    } else if (const auto* tool = langchain_core::message_as<langchain_core::ToolMessage>(message)) {
      host::Json output = tool->content.is_string() ? tool->content : host::Json(tool->text());
      out.push_back(inference::Message::user(std::vector<inference::ToolResult>{{tool->tool_call_id, output}}));
    } else {
      throw host::ValueError("ChatOpenAI cannot send a message of type '" + std::string(type) + "'");
    }
  }
  return out;
}

// The tool specs of one call, as the invoker takes them.
inference::ToolSet to_tool_set(const std::vector<host::JsonObject>& tools) {
  std::vector<inference::ToolDefinition> out;
  for (const auto& spec : tools) {
    const auto* parameters = host::find(spec, "parameters");
    out.push_back({host::get_string(spec, "name"), host::get_string(spec, "description"),
                   parameters && parameters->is_object() ? parameters->as_object() : host::JsonObject{}});
  }
  return inference::make_tool_set(std::move(out));
}

std::vector<host::JsonObject> tool_call_records(const inference::LMOutput& output) {
  std::vector<host::JsonObject> out;
  for (const auto& call : output.tool_calls)
    out.push_back({{"name", call.name}, {"args", call.args}, {"id", call.id}, {"type", "tool_call"}});
  return out;
}

std::optional<host::JsonObject> usage_record(const inference::LMOutput& output) {
  if (!output.token_usage) return std::nullopt;
  const auto& u = *output.token_usage;
  return host::JsonObject{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens},
                          {"total_tokens", u.input_tokens + u.output_tokens}};
}

// Whole or streamed, an answer says how its turn ended: agents take an answer whose
// "finish_reason" is "stop" as the final one, and one that calls tools as a step. Otherwise it is
// what the server said: an answer cut short ("length") or filtered ("content_filter") must not
// pass as final.
host::JsonObject response_metadata(const std::string& model, const inference::LMOutput& output) {
  std::string finish = !output.tool_calls.empty()      ? "tool_calls"
                       : output.finish_reason.empty() ? "stop"
                                                       : output.finish_reason;
  return host::JsonObject{{"model_name", model}, {"finish_reason", std::move(finish)}};
}

// Hands streamed pieces from the invoker's emitter to the generator that reads them. The call
// closes the queue as its last act, however it ends: the reader learns from the queue itself
// that no piece is coming any more, and only then waits for the call's outcome. (The call's task
// cannot tell it: a call that fails before it first waits is marked done only on a later turn of
// the loop, after the reader has run.)
struct PieceQueue : tavren_core::EventHandler {
  PieceQueue() : EventHandler("chat_openai_stream") {}
  host::Task<> handle(const tavren_core::Event& event) override {
    if (event.type == tavren_core::EventType::RESPONSE && event.value.is_string())
      pieces.push(std::string(event.value.as_string()));
    co_return;
  }
  tavren_core::AsyncQueue<std::string> pieces;
};

}  // namespace

ChatOpenAI::ChatOpenAI() : ChatOpenAI(Options{}) {}

ChatOpenAI::ChatOpenAI(Options options) : options_(std::move(options)) {
  tavren_inference::providers::ChatCompletionsEndpoint endpoint;
  std::string base = options_.base_url;
  if (base.empty()) base = tavren_inference::providers::env("OPENAI_BASE_URL").value_or("https://api.openai.com/v1");
  endpoint.url = tavren_inference::providers::trim_base_url(base) + "/chat/completions";
  endpoint.key = options_.api_key.empty() ? tavren_inference::providers::env("OPENAI_API_KEY").value_or("") : options_.api_key;
  endpoint.key_variable = "OPENAI_API_KEY";
  options_.api_key.clear();  // kept once, inside the invoker
  inference::LMInvokerConfig config;
  tavren_core::RetryConfig retry;
  retry.max_retries = options_.max_retries;
  retry.timeout = options_.timeout;
  config.retry_config = retry;
  host::JsonObject defaults;
  if (options_.temperature) defaults["temperature"] = *options_.temperature;
  // Sent as max_completion_tokens to OpenAI's and Azure's hosts, as max_tokens to any other (see
  // the header).
  if (options_.max_tokens) defaults["max_tokens"] = *options_.max_tokens;
  config.default_hyperparameters = std::move(defaults);
  invoker_ = std::make_shared<tavren_inference::providers::OpenAILMInvoker>(
      inference::ModelId(inference::ModelProvider::OPENAI, options_.model), std::move(endpoint), std::move(config));
}

ChatOpenAI::~ChatOpenAI() = default;

host::JsonObject ChatOpenAI::to_json() const {
  host::JsonObject out{{"model", options_.model}, {"streaming", options_.streaming}, {"url", invoker_->url()},
                       {"max_retries", options_.max_retries}};
  if (options_.temperature) out["temperature"] = *options_.temperature;
  if (options_.max_tokens) out["max_tokens"] = *options_.max_tokens;
  return out;
}

host::Task<AIMessage> ChatOpenAI::_agenerate(const std::vector<MessagePtr>& messages,
                                             const std::vector<host::JsonObject>& tools,
                                             const langchain_core::RunnableConfig&) {
  // The tools go with the call: bindings of this model may be called on other threads meanwhile.
  inference::ToolSet definitions = to_tool_set(tools);
  host::JsonObject no_overrides;
  // A streaming model streams on the wire also when its answer is awaited whole: an emitter
  // without handlers asks for the stream, and nobody is handed its pieces.
  std::shared_ptr<tavren_core::EventEmitter> emitter;
  if (options_.streaming) emitter = std::make_shared<tavren_core::EventEmitter>();
  inference::LMOutput output = co_await invoker_->invoke(to_inference(messages), emitter, no_overrides, definitions);
  co_return AIMessage(host::Json(output.response), tool_call_records(output), usage_record(output),
                      response_metadata(options_.model, output));
}

host::AsyncGenerator<AIMessageChunk> ChatOpenAI::_astream(std::vector<MessagePtr> messages,
                                                          std::vector<host::JsonObject> tools,
                                                          langchain_core::RunnableConfig) {
  auto invoker = invoker_;
  std::string model = options_.model;
  return host::make_generator<AIMessageChunk>(
      [invoker, model, messages = to_inference(messages), definitions = to_tool_set(tools)](
          host::Yield<AIMessageChunk> yield) -> host::Task<> {
        auto queue = std::make_shared<PieceQueue>();
        auto emitter = std::make_shared<tavren_core::EventEmitter>(std::vector<std::shared_ptr<tavren_core::EventHandler>>{queue});
        auto call = host::create_task(
            [](std::shared_ptr<inference::BaseLMInvoker> invoker, std::vector<inference::Message> messages,
               inference::ToolSet definitions, std::shared_ptr<tavren_core::EventEmitter> emitter,
               std::shared_ptr<PieceQueue> queue) -> host::Task<inference::LMOutput> {
              // However the call ends (its frame destroyed unfinished included), the queue closes.
              struct CloseQueue {
                PieceQueue& q;
                ~CloseQueue() { q.pieces.close(); }
              } close_queue{*queue};
              host::JsonObject no_overrides;
              co_return co_await invoker->invoke(std::move(messages), emitter, no_overrides, std::move(definitions));
            }(invoker, messages, definitions, emitter, queue));
        try {
          while (std::optional<std::string> piece = co_await queue->pieces.pop()) {
            AIMessageChunk chunk{host::Json(std::move(*piece))};
            co_await yield(std::move(chunk));
          }
        } catch (...) {
          call.cancel();
          throw;
        }
        inference::LMOutput output = co_await call.result();
        AIMessageChunk last(host::Json(""), tool_call_records(output), usage_record(output),
                            response_metadata(model, output));
        co_await yield(std::move(last));
      });
}

}  // namespace langchain_openai
