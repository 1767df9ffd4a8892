// The generateContent invoker (streamGenerateContent with server-sent events when the call has an
// event emitter): function calls and function responses as parts, the system prompt as
// systemInstruction, hyperparameters mapped into generationConfig.
//
// A function call keeps the thoughtSignature of its part and is sent back with it; consecutive
// messages of one role go as one content (a turn's function responses together, in the order of
// the turn's calls, whatever order the results came in); a tool's JSON Schema goes in
// parametersJsonSchema. A call the model named keeps its id, which goes back on the call and on
// its response; a call it left unnamed gets an id of its own (tool_call_ids.hpp), unique in the
// thread and never sent to the service. A blocked prompt, and an answer with neither text nor calls
// that did not end with STOP, raise host::RuntimeError naming the reason.
//
// Authentication: an API key, or an access token from a service-account credentials file (see
// google_service_account.hpp), fetched when first needed and renewed before it expires.
// Calls may run on several threads at once: the settings are fixed when the invoker is built and
// the token is kept behind a lock.
#pragma once

#include <functional>
#include <string>

#include "platform/tavren_core/retry_config.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"

namespace tavren_inference::providers {

class GoogleLMInvoker : public BaseLMInvoker {
 public:
  // Gives the bearer token for a call, its request bounded by the call's retry settings and its
  // tries counted in the call's count (`attempt`, as post_json counts them); null when an API key
  // is used.
  using TokenSource = std::function<host::Task<std::string>(const tavren_core::RetryConfig& retry, int& attempt)>;

  GoogleLMInvoker(ModelId model_id, std::string base_url, std::string api_key, TokenSource token_source,
                  LMInvokerConfig config = {});

  std::string_view class_name() const noexcept override { return "GoogleLMInvoker"; }
  host::JsonObject to_json() const;

  static host::JsonObject request_body(const std::vector<Message>& messages, const std::vector<ToolDefinition>& tools,
                                       const host::JsonObject& hyperparameters);

 protected:
  host::Task<LMOutput> _invoke(const Request& request) override;
  bool bounds_each_wait() const noexcept override { return true; }

 private:
  std::string base_url_;
  std::string api_key_;
  TokenSource token_source_;
};

}  // namespace tavren_inference::providers
