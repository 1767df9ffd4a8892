// Traces: a span measures one operation; the first span of a task's call chain starts a trace
// (sampled by the client's traces sampler) and, when it ends, is sent as one transaction with
// every span that ended inside it. Spans nest through a context variable, so concurrent tasks
// keep their own chains.
//
//   {
//     SpanScope span = start_span("BaseAgent.arun", "function");
//     ... co_await work ...
//   }   // ends here
//
// Without a client (telemetry off) or for an unsampled trace a scope is inactive and costs one
// lookup. A scope must end in the task that started it.
//
// Threads: start_span may be called on any thread; a span's children may start on other threads
// (a worker running a blocking step gets a copy of its task's context) while the span ends, and
// every span of a trace hands itself to the trace under its lock. A SpanScope itself belongs to
// the task that started it. instrument_routes changes the routes in place: call it before the
// server starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.hpp"
#include "host/json.hpp"

namespace net {
struct Route;
}

namespace duvo_core::telemetry {

struct SpanState;

class SpanScope {
 public:
  SpanScope() = default;
  explicit SpanScope(std::shared_ptr<SpanState> state);
  SpanScope(SpanScope&&) noexcept;
  SpanScope& operator=(SpanScope&&) noexcept;
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  ~SpanScope();

  bool active() const noexcept;  // false for an unsampled trace
  // "ok" unless set: "internal_error", "not_found", ...
  void set_status(std::string_view status);
  void set_data(std::string_view key, host::Json value);
  // The HTTP request the trace serves (kept by a root span only).
  void set_request(host::JsonObject request);
  // Ends the span (once); the destructor does it otherwise.
  void finish();

  const std::string& trace_id() const;
  const std::string& span_id() const;

 private:
  std::shared_ptr<SpanState> state_;
  std::optional<host::ContextToken> token_;
};

// A span under the current one, or the root of a new trace.
SpanScope start_span(std::string_view name, std::string_view op);

// Wraps every route's handler in a root span "<METHOD> <path>" (op "http.server") that records
// the response status and reports a handler's error before passing it on. With
// `send_default_pii` the transaction carries the client's address and the request headers, with
// credential headers always filtered.
void instrument_routes(std::vector<net::Route>& routes, bool send_default_pii);

}  // namespace duvo_core::telemetry
