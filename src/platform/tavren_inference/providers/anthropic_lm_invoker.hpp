// The Messages API invoker: system prompt apart, tool_use / tool_result content blocks, and
// streamed events when the call has an event emitter.
//
// With extended thinking (the "thinking" hyperparameter) an answer begins with thinking blocks,
// signed, or redacted ones; they come back in LMOutput::reasoning, whole or streamed
// (thinking_delta, signature_delta), never as text, and a message's reasoning goes first in its
// turn, as it came: the service refuses the next step of a tool loop without them.
//
// "max_tokens" is required by the API; 4096 unless a hyperparameter says otherwise, and with
// thinking on the thinking budget plus 4096 (the budget must stay below max_tokens: one given at
// or below it is refused with host::ValueError before anything is sent). Other hyperparameters go
// into the body as given, except the stop sequences ("stop", "stop_sequences"), which go as one
// list under "stop_sequences" (stop_sequences.hpp).
//
// Calls may run on several threads at once: URL and key are fixed when the invoker is built.
#pragma once

#include <chrono>
#include <string>

#include "platform/tavren_inference/lm_invoker.hpp"

namespace net {
class StreamedResponse;
}

namespace tavren_inference::providers {

class AnthropicLMInvoker : public BaseLMInvoker {
 public:
  AnthropicLMInvoker(ModelId model_id, std::string base_url, std::string api_key, LMInvokerConfig config = {});

  std::string_view class_name() const noexcept override { return "AnthropicLMInvoker"; }
  host::JsonObject to_json() const;

  static host::JsonObject request_body(const std::string& model, const std::vector<Message>& messages,
                                       const std::vector<ToolDefinition>& tools, const host::JsonObject& hyperparameters);

 protected:
  host::Task<LMOutput> _invoke(const Request& request) override;
  bool bounds_each_wait() const noexcept override { return true; }

 private:
  host::Task<LMOutput> invoke_streamed(const Request& request, host::JsonObject body);
  host::Task<LMOutput> read_stream(const Request& request, const host::JsonObject& body,
                                   net::StreamedResponse& response, std::chrono::steady_clock::time_point start);

  std::string url_;
  std::string api_key_;
};

}  // namespace tavren_inference::providers
