// Starts error and trace reporting from a TelemetryConfig:
// - a Sentry client for the DSN, sending from a thread of its own;
// - error reports for every record of ERROR and above that reaches the root logger;
// - with an OpenTelemetry configuration that names a web application: a trace per request of
//   that application (its routes are wrapped in place).
// A second call replaces the first set-up, and puts the reporting handler back on the root logger
// where something took it off.
#pragma once

#include "platform/duvo_core/telemetry/config.hpp"

namespace duvo_core::telemetry {

// host::ValueError for a missing sentry configuration or a DSN that does not parse (the message
// never holds the DSN).
void init_telemetry(const TelemetryConfig& config);

// Stops reporting: removes the log handler, sends what is queued (at most `timeout_seconds`) and
// drops the client.
void shutdown_telemetry(double timeout_seconds = 2.0);

}  // namespace duvo_core::telemetry
