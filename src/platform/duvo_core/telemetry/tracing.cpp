#include "platform/duvo_core/telemetry/tracing.hpp"

#include <atomic>
#include <mutex>
#include <random>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "host/timefmt.hpp"
#include "host/unicode.hpp"
#include "net/http_server.hpp"
#include "platform/duvo_core/telemetry/sentry_client.hpp"

namespace duvo_core::telemetry {

using host::Json;
using host::JsonObject;

struct TraceState {
  std::shared_ptr<SentryClient> client;
  std::mutex lock;
  host::JsonArray spans;   // the child spans that ended so far
  JsonObject request;
};

// Everything but `finished`, `status` and `data` is fixed before the span is shared. A child may
// start on another thread (a worker running a blocking step with its task's context) while the
// span ends, so `finished` is atomic; `status` and `data` belong to the span's own task.
struct SpanState {
  std::shared_ptr<TraceState> trace;   // null: the trace is not sampled
  bool root = false;
  std::atomic<bool> finished{false};
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::string op;
  std::string status = "ok";
  double start = 0.0;
  JsonObject data;
};

namespace {

host::ContextVar<std::shared_ptr<SpanState>> current_span{"duvo_core.telemetry.current_span"};

bool sampled(double rate) {
  if (rate >= 1.0) return true;
  if (!(rate > 0.0)) return false;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

std::string new_span_id() { return host::uuid4_hex().substr(0, 16); }

JsonObject span_json(const SpanState& span, double end) {
  JsonObject out{{"trace_id", span.trace_id}, {"span_id", span.span_id}, {"op", span.op},
                 {"description", span.name}, {"start_timestamp", span.start}, {"timestamp", end},
                 {"status", span.status}};
  if (!span.parent_span_id.empty()) out["parent_span_id"] = span.parent_span_id;
  if (!span.data.empty()) out["data"] = span.data;
  return out;
}

void end_span(SpanState& span) {
  if (!span.trace || span.finished.exchange(true, std::memory_order_acq_rel)) return;
  const double end = host::now_seconds();
  TraceState& trace = *span.trace;
  if (!span.root) {
    std::lock_guard guard(trace.lock);
    trace.spans.push_back(span_json(span, end));
    return;
  }
  JsonObject trace_context{{"trace_id", span.trace_id}, {"span_id", span.span_id}, {"op", span.op},
                           {"status", span.status}};
  if (!span.data.empty()) trace_context["data"] = span.data;
  JsonObject transaction{{"transaction", span.name},
                         {"start_timestamp", span.start},
                         {"timestamp", end},
                         {"contexts", JsonObject{{"trace", std::move(trace_context)}}}};
  {
    std::lock_guard guard(trace.lock);
    transaction["spans"] = std::move(trace.spans);
    if (!trace.request.empty()) transaction["request"] = std::move(trace.request);
  }
  trace.client->capture_transaction(std::move(transaction));
}

}  // namespace

SpanScope::SpanScope(std::shared_ptr<SpanState> state) : state_(std::move(state)), token_(current_span.set(state_)) {}

SpanScope::SpanScope(SpanScope&& other) noexcept
    : state_(std::move(other.state_)), token_(std::move(other.token_)) {
  other.token_.reset();
}

SpanScope& SpanScope::operator=(SpanScope&& other) noexcept {
  if (this != &other) {
    finish();
    if (token_) current_span.reset(*token_);
    state_ = std::move(other.state_);
    token_ = std::move(other.token_);
    other.token_.reset();
  }
  return *this;
}

SpanScope::~SpanScope() {
  finish();
  if (token_) {
    current_span.reset(*token_);
    token_.reset();
  }
  state_.reset();
}

bool SpanScope::active() const noexcept { return state_ && state_->trace; }

void SpanScope::set_status(std::string_view status) {
  if (state_) state_->status = std::string(status);
}

void SpanScope::set_data(std::string_view key, Json value) {
  if (state_ && state_->trace) state_->data[key] = std::move(value);
}

void SpanScope::set_request(JsonObject request) {
  if (!state_ || !state_->trace || !state_->root) return;
  std::lock_guard guard(state_->trace->lock);
  state_->trace->request = std::move(request);
}

void SpanScope::finish() {
  if (state_) end_span(*state_);
}

const std::string& SpanScope::trace_id() const {
  static const std::string none;
  return state_ ? state_->trace_id : none;
}

const std::string& SpanScope::span_id() const {
  static const std::string none;
  return state_ ? state_->span_id : none;
}

SpanScope start_span(std::string_view name, std::string_view op) {
  const std::shared_ptr<SpanState>* parent = current_span.get_if();
  auto span = std::make_shared<SpanState>();
  span->name = std::string(name);
  span->op = std::string(op);
  span->span_id = new_span_id();
  span->start = host::now_seconds();
  if (parent && *parent && !(*parent)->finished.load(std::memory_order_acquire)) {
    // An unsampled parent makes an unsampled child, so a trace is never split.
    if (!(*parent)->trace) return SpanScope();
    span->trace = (*parent)->trace;
    span->trace_id = (*parent)->trace_id;
    span->parent_span_id = (*parent)->span_id;
    return SpanScope(std::move(span));
  }
  std::shared_ptr<SentryClient> client = current_client();
  if (!client) return SpanScope();
  span->root = true;
  span->trace_id = host::uuid4_hex();
  JsonObject sampling_context{{"transaction_context", JsonObject{{"name", name}, {"op", op}}}};
  if (sampled(client->sample_rate(sampling_context))) {
    span->trace = std::make_shared<TraceState>();
    span->trace->client = std::move(client);
  }
  // An unsampled root still holds its place, so that its children stay unsampled.
  return SpanScope(std::move(span));
}

namespace {

bool is_credential_header(std::string_view name) {
  std::string lower = host::to_lower(name);
  for (std::string_view word : {"authorization", "cookie", "token", "secret", "key", "password", "auth"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string_view span_status(int http_status) {
  if (http_status < 400) return "ok";
  if (http_status == 401) return "unauthenticated";
  if (http_status == 403) return "permission_denied";
  if (http_status == 404) return "not_found";
  if (http_status == 429) return "resource_exhausted";
  if (http_status < 500) return "invalid_argument";
  return "internal_error";
}

struct TracedRoute {
  std::string method;
  std::string path;
  net::Handler inner;
  bool send_default_pii;
};

host::Task<net::ServerResponse> traced_handler(std::shared_ptr<const TracedRoute> route, net::ServerRequest& request) {
  SpanScope span = start_span(route->method + " " + route->path, "http.server");
  span.set_data("http.request.method", host::Json(route->method));
  if (span.active()) {
    JsonObject request_data{{"method", request.method}, {"url", request.path}};
    if (route->send_default_pii) {
      JsonObject headers;
      for (const auto& [name, value] : request.headers)
        headers[name] = is_credential_header(name) ? std::string("[Filtered]") : value;
      request_data["headers"] = std::move(headers);
      request_data["env"] = JsonObject{{"REMOTE_ADDR", request.remote_address}};
    }
    span.set_request(std::move(request_data));
  }
  std::exception_ptr error;
  net::ServerResponse response;
  try {
    response = co_await route->inner(request);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    span.set_status("internal_error");
    if (auto client = current_client()) client->capture_exception(error, "http.server");
    std::rethrow_exception(error);
  }
  span.set_data("http.response.status_code", response.status);
  span.set_status(span_status(response.status));
  co_return response;
}

}  // namespace

void instrument_routes(std::vector<net::Route>& routes, bool send_default_pii) {
  for (net::Route& route : routes) {
    auto traced = std::make_shared<const TracedRoute>(TracedRoute{route.method, route.path, route.handler, send_default_pii});
    route.handler = [traced](net::ServerRequest& request) { return traced_handler(traced, request); };
  }
}

}  // namespace duvo_core::telemetry
