// Tracing of named functions. Without run-time introspection a function is named by its
// qualified name ("BaseAgent.arun"); instrument() marks the names to trace, and each function
// that takes part opens its span through trace_function() on entry:
//
//   auto span = duvo_core::telemetry::trace_function("BaseAgent.arun");
//
// which is an inactive scope while the name is not instrumented, and costs one relaxed atomic
// load while nothing is (checked inline, as a logger checks its level). Safe on any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duvo_core/telemetry/tracing.hpp"

namespace duvo_core::telemetry {

// One function: the class that defines it and its name.
struct FunctionRef {
  std::string qualified_name;   // "<Class>.<function>"
  friend bool operator==(const FunctionRef&, const FunctionRef&) = default;
};

class DuvoFunctionsInstrumentor {
 public:
  // Adds `methods` to the traced functions (a repeated name is traced once).
  void instrument(const std::vector<FunctionRef>& methods);
  // Stops tracing every function.
  void uninstrument();
  // The traced names, in the order they were first instrumented.
  static std::vector<std::string> instrumented();
  static bool is_instrumented(std::string_view qualified_name);
};

namespace detail {
extern std::atomic<bool> any_instrumented;
SpanScope trace_instrumented_function(std::string_view qualified_name);
}  // namespace detail

// Whether `qualified_name` is traced now; false at the cost of one atomic load while nothing is.
inline bool function_traced(std::string_view qualified_name) {
  return detail::any_instrumented.load(std::memory_order_relaxed) &&
         DuvoFunctionsInstrumentor::is_instrumented(qualified_name);
}

// A span (op "function") when `qualified_name` is instrumented, else an inactive scope.
inline SpanScope trace_function(std::string_view qualified_name) {
  if (!detail::any_instrumented.load(std::memory_order_relaxed)) return SpanScope();
  return detail::trace_instrumented_function(qualified_name);
}

}  // namespace duvo_core::telemetry
