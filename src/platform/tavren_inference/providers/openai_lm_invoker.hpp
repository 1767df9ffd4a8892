// The chat-completions invoker, for OpenAI, OpenAI-compatible servers and Azure OpenAI: they share
// the wire format and differ in URL and key header.
//
// Hyperparameters go into the request body as given ("temperature", "tool_choice", ...), except
// "max_tokens" for a server that takes "max_completion_tokens" (OpenAI's own hosts, Azure from
// api-version 2024-09-01-preview on, and Azure's v1 route, which has no api-version): both mark
// max_tokens deprecated and their reasoning models refuse it, while servers that only speak the
// format may know max_tokens alone; and the stop sequences, which go as one list in "stop"
// (stop_sequences.hpp). With an event emitter the answer is streamed and every text delta is
// emitted. A refusal (message.refusal, delta.refusal) is the answer's text. A call the server
// left unnamed gets an id of its own (tool_call_ids.hpp), which goes back with it.
//
// Calls may run on several threads at once: the endpoint is fixed when the invoker is built.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/tavren_inference/lm_invoker.hpp"

namespace net {
class StreamedResponse;
}

namespace tavren_inference::providers {

struct ChatCompletionsEndpoint {
  std::string label = "OpenAI";   // the provider as errors name it
  std::string url;                // the full chat-completions URL
  std::string key_header = "Authorization";
  std::string key;                // sent as "Bearer <key>" for Authorization, as it is otherwise; may be empty
  // Where the key comes from when none is given ("OPENAI_API_KEY"). Set, the endpoint needs a key:
  // a call without one fails before any request, naming this variable.
  std::string key_variable;
  bool send_model = true;         // Azure names the deployment in the URL instead
  // Whether the server takes "max_completion_tokens"; unset: OpenAI's own hosts (api.openai.com,
  // regional ones such as eu.api.openai.com), an Azure api-version dated 2024-09-01 or later (or
  // undated) and an Azure host (RESOURCE.openai.azure.com) without an api-version are known to.
  std::optional<bool> max_completion_tokens = std::nullopt;
  // Whether a streamed request may ask for its usage with "stream_options"; unset: every server
  // but an Azure api-version dated before 2024-08-01, which refuses the field.
  std::optional<bool> stream_options = std::nullopt;
};

class OpenAILMInvoker : public BaseLMInvoker {
 public:
  OpenAILMInvoker(ModelId model_id, ChatCompletionsEndpoint endpoint, LMInvokerConfig config = {});

  std::string_view class_name() const noexcept override { return "OpenAILMInvoker"; }
  const std::string& url() const noexcept { return endpoint_.url; }
  // The endpoint's optional settings, as decided when the invoker was built.
  bool sends_max_completion_tokens() const noexcept { return *endpoint_.max_completion_tokens; }
  bool sends_stream_options() const noexcept { return *endpoint_.stream_options; }
  // The settings without the key.
  host::JsonObject to_json() const;

  // The request body for `messages` and `tools` (exposed for the chat model that shares it).
  static host::JsonObject request_body(const std::string& model, const std::vector<Message>& messages,
                                       const std::vector<ToolDefinition>& tools, const host::JsonObject& hyperparameters);

 protected:
  host::Task<LMOutput> _invoke(const Request& request) override;
  bool bounds_each_wait() const noexcept override { return true; }

 private:
  host::Task<LMOutput> invoke_whole(const Request& request, host::JsonObject body);
  host::Task<LMOutput> invoke_streamed(const Request& request, host::JsonObject body);
  host::Task<LMOutput> read_stream(const Request& request, net::StreamedResponse& response,
                                   std::chrono::steady_clock::time_point start);

  ChatCompletionsEndpoint endpoint_;
};

// The chat-completions JSON pieces, shared with the chat model.
host::JsonArray chat_completions_tools(const std::vector<ToolDefinition>& tools);
host::JsonArray chat_completions_messages(const std::vector<Message>& messages);

}  // namespace tavren_inference::providers
