// Spans over the agents' public operations. An operation names itself as "<Class>.<operation>",
// by the class that defines it, and opens its span on entry:
//
//   auto span = detail::trace_function("BaseLangGraphAgent.arun");
//
// Until telemetry set-up instruments the operations this is one relaxed atomic load. A stream's
// span covers the stream from its first pull to its end, not the call that creates it.
// Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "host/generator.hpp"
#include "platform/duvo_core/telemetry/functions_instrumentor.hpp"

namespace tavren_agents::agent::detail {

using duvo_core::telemetry::trace_function;

// `stream` itself while the operation is not traced; else the same items under one span.
template <class T>
host::AsyncGenerator<T> traced_stream(std::string_view qualified_name, host::AsyncGenerator<T> stream) {
  if (!duvo_core::telemetry::function_traced(qualified_name)) return stream;
  return host::make_generator<T>([name = std::string(qualified_name),
                                  stream = std::move(stream)](host::Yield<T> yield) mutable -> host::Task<> {
    auto span = trace_function(name);
    while (auto item = co_await stream.next()) co_await yield(std::move(*item));
  });
}

}  // namespace tavren_agents::agent::detail
