#include "platform/duvo_core/telemetry/functions_instrumentor.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace duvo_core::telemetry {

namespace {

std::mutex registry_lock;
std::vector<std::string> registry;

}  // namespace

// Lets trace_function skip the lock while nothing is instrumented (the usual case).
std::atomic<bool> detail::any_instrumented{false};

void DuvoFunctionsInstrumentor::instrument(const std::vector<FunctionRef>& methods) {
  std::lock_guard guard(registry_lock);
  for (const auto& method : methods)
    if (std::find(registry.begin(), registry.end(), method.qualified_name) == registry.end())
      registry.push_back(method.qualified_name);
  detail::any_instrumented.store(!registry.empty(), std::memory_order_release);
}

void DuvoFunctionsInstrumentor::uninstrument() {
  std::lock_guard guard(registry_lock);
  registry.clear();
  detail::any_instrumented.store(false, std::memory_order_release);
}

std::vector<std::string> DuvoFunctionsInstrumentor::instrumented() {
  std::lock_guard guard(registry_lock);
  return registry;
}

bool DuvoFunctionsInstrumentor::is_instrumented(std::string_view qualified_name) {
  if (!detail::any_instrumented.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(registry_lock);
  return std::find(registry.begin(), registry.end(), qualified_name) != registry.end();
}

SpanScope detail::trace_instrumented_function(std::string_view qualified_name) {
  if (!DuvoFunctionsInstrumentor::is_instrumented(qualified_name)) return SpanScope();
  return start_span(qualified_name, "function");
}

}  // namespace duvo_core::telemetry
