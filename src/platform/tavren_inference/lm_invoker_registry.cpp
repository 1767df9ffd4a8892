/*
 * Keeps one process-wide map from provider name to factory and builds invokers through it. A
 * lookup copies the factory out under the lock and runs it after the lock is released, so a
 * factory may use the registry itself without deadlock. A scoped registration saves the factory it
 * displaces and restores it on destruction, so nested registrations for one provider must end in
 * reverse order.
 */
#include "platform/tavren_inference/lm_invoker_registry.hpp"

#include <map>
#include <mutex>

#include "host/errors.hpp"
#include "platform/tavren_inference/providers/builtin_lm_invokers.hpp"

namespace tavren_inference {

namespace {

struct Registry {
  std::mutex lock;
  // The shipped providers are there from the start, so that building an invoker never depends on
  // some other code having registered them first.
  std::map<std::string, LMInvokerFactory, std::less<>> factories = providers::builtin_lm_invoker_factories();
};

Registry& registry() {
  // Made on first use, so code that registers during static initialization finds it ready.
  static Registry r;
  return r;
}

std::optional<LMInvokerFactory> find(std::string_view provider) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.factories.find(provider);
  if (it == r.factories.end()) return std::nullopt;
  // Returns a copy: it stays callable when another thread replaces or removes the entry.
  return it->second;
}

}  // namespace

void register_lm_invoker(std::string_view provider, LMInvokerFactory factory) {
  // Refused here, since an empty std::function would otherwise fail only when an invoker is built.
  if (!factory) throw host::ValueError("An LM invoker factory is required");
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.factories.insert_or_assign(std::string(provider), std::move(factory));
}

bool unregister_lm_invoker(std::string_view provider) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.factories.find(provider);
  if (it == r.factories.end()) return false;
  r.factories.erase(it);
  return true;
}

bool has_lm_invoker(std::string_view provider) { return find(provider).has_value(); }

LMInvokerRegistration::LMInvokerRegistration(std::string_view provider, LMInvokerFactory factory)
    : provider_(provider), previous_(find(provider)) {
  register_lm_invoker(provider, std::move(factory));
}

LMInvokerRegistration::~LMInvokerRegistration() {
  if (previous_)
    register_lm_invoker(provider_, std::move(*previous_));
  else
    unregister_lm_invoker(provider_);
}

LMInvokerPtr build_lm_invoker(const ModelId& model_id, host::Json credentials, LMInvokerConfig config) {
  // Checked before the lookup, so wrong credentials give a TypeError even for a provider without a
  // factory.
  if (!credentials.is_null() && !credentials.is_string() && !credentials.is_object())
    throw host::TypeError("Credentials must be an API key, a map or none");
  auto factory = find(model_id.provider());
  if (!factory)
    throw host::ValueError("No LM invoker is available for provider '" + model_id.provider() + "' (model '" +
                           model_id.to_string() + "')");
  LMInvokerPtr invoker = (*factory)(model_id, credentials, config);
  // Turns a null result into an error, so callers get a pointer they can dereference.
  if (!invoker) throw host::RuntimeError("The LM invoker factory of '" + model_id.provider() + "' returned nothing");
  return invoker;
}

LMInvokerPtr build_lm_invoker(std::string_view model_id, host::Json credentials, LMInvokerConfig config) {
  return build_lm_invoker(ModelId::from_string(model_id), std::move(credentials), std::move(config));
}

}  // namespace tavren_inference
