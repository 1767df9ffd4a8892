// Building LM invokers from model ids. Each provider registers a factory; build_lm_invoker picks
// the factory of the model id's provider. The registry is guarded: factories may be registered
// and invokers built from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"

namespace tavren_inference {

// Credentials: null (none: the provider reads its environment), an API key text, or a map.
using LMInvokerFactory =
    std::function<LMInvokerPtr(const ModelId& model_id, const host::Json& credentials, const LMInvokerConfig& config)>;

// Registers (or replaces) the factory of `provider`.
void register_lm_invoker(std::string_view provider, LMInvokerFactory factory);
bool unregister_lm_invoker(std::string_view provider);
bool has_lm_invoker(std::string_view provider);

// Registers a factory for its own lifetime and puts back what it replaced (tests).
class LMInvokerRegistration {
 public:
  LMInvokerRegistration(std::string_view provider, LMInvokerFactory factory);
  ~LMInvokerRegistration();
  LMInvokerRegistration(const LMInvokerRegistration&) = delete;
  LMInvokerRegistration& operator=(const LMInvokerRegistration&) = delete;

 private:
  std::string provider_;
  std::optional<LMInvokerFactory> previous_;
};

// host::ValueError for a model-id text that does not parse or a provider without a factory,
// host::TypeError for credentials that are neither null, a text nor a map.
LMInvokerPtr build_lm_invoker(const ModelId& model_id, host::Json credentials = nullptr, LMInvokerConfig config = {});
LMInvokerPtr build_lm_invoker(std::string_view model_id, host::Json credentials = nullptr, LMInvokerConfig config = {});

}  // namespace tavren_inference
