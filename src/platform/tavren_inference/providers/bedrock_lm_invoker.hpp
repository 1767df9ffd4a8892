// The Bedrock Converse invoker, signed with SigV4. The region's runtime endpoint unless the
// configuration gives "base_url".
//
// "max_tokens", "temperature", "top_p" and the stop sequences (as one list, stop_sequences.hpp) go
// into inferenceConfig; other hyperparameters into additionalModelRequestFields ("thinking" among
// them, for a Claude model's extended thinking, whose budget must stay below a max_tokens given:
// one at or below it is refused with host::ValueError before anything is sent). The answer is
// read whole; with an event emitter its text is emitted as one piece. Its reasoningContent blocks
// come back in LMOutput::reasoning, and a message's reasoning goes first in its turn, as it came:
// the model refuses the next step of a tool loop without it.
//
// Calls may run on several threads at once: credentials, region and URL are fixed when the
// invoker is built.
#pragma once

#include <string>

#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/providers/sigv4.hpp"

namespace tavren_inference::providers {

class BedrockLMInvoker : public BaseLMInvoker {
 public:
  BedrockLMInvoker(ModelId model_id, AwsCredentials credentials, std::string region, std::string base_url,
                   LMInvokerConfig config = {});

  std::string_view class_name() const noexcept override { return "BedrockLMInvoker"; }
  // The settings without the keys.
  host::JsonObject to_json() const;

  static host::JsonObject request_body(const std::vector<Message>& messages, const std::vector<ToolDefinition>& tools,
                                       const host::JsonObject& hyperparameters);

 protected:
  host::Task<LMOutput> _invoke(const Request& request) override;
  bool bounds_each_wait() const noexcept override { return true; }

 private:
  AwsCredentials credentials_;
  std::string region_;
  std::string base_url_;
};

}  // namespace tavren_inference::providers
