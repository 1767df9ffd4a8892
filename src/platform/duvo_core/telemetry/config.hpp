// The configuration records of telemetry: error reporting to a Sentry-protocol service, with
// optional tracing of a web application's requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace net {
struct Route;
}

namespace duvo_core::telemetry {

// The host's web application: the routes it will serve. Instrumenting it wraps every handler,
// so set telemetry up before the routes are handed to a server.
struct FastAPIConfig {
  explicit FastAPIConfig(std::vector<net::Route>& app_) : app(&app_) {}
  std::vector<net::Route>* app;
};

struct OpenTelemetryConfig {
  bool use_langchain = false;
  std::optional<FastAPIConfig> fastapi_config;
};

// Gets the sampling context of a new trace ({"transaction_context": {"name", "op"}}) and answers
// the probability, from 0.0 to 1.0, that the trace is sent.
using TracesSampler = std::function<double(const host::JsonObject& sampling_context)>;

struct SentryConfig {
  // "<scheme>://<public key>[:<secret key>]@<host>[:<port>]/[<path>/]<project id>". A secret: it
  // is never logged.
  std::string dsn;
  TracesSampler traces_sampler;   // none: no traces are sent
  std::string environment = "production";
  std::optional<std::string> release;
  // Whether events carry the client's address and the request headers (credential headers are
  // filtered out either way).
  bool send_default_pii = false;
  std::optional<OpenTelemetryConfig> open_telemetry_config;
};

struct TelemetryConfig {
  std::optional<SentryConfig> sentry_config;
};

}  // namespace duvo_core::telemetry
