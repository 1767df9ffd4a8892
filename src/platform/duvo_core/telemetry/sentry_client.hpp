// The client that reports errors and traces to a Sentry-protocol service: events become
// envelopes, posted to the project's envelope endpoint by a sending thread of the client's own,
// so that reporting never waits on the network; the thread keeps its connection to the service
// from one envelope to the next. The queue is bounded: when the service is slower than the
// reports, the newest are dropped and counted.
//
// Threads: the capture calls, flush and dropped may be called from several threads at once; the
// traces sampler of the options is called on whichever thread starts a trace.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "platform/duvo_core/telemetry/config.hpp"
#include "platform/duvo_core/telemetry/sentry_dsn.hpp"

namespace duvo_core::telemetry {

inline constexpr std::string_view SDK_NAME = "duvo-core.native";
inline constexpr std::string_view SDK_VERSION = "1.0.0";

struct SentryClientOptions {
  std::string environment = "production";
  std::optional<std::string> release;
  bool send_default_pii = false;
  TracesSampler traces_sampler;
  std::size_t max_queued_envelopes = 100;
  double send_timeout = 5.0;   // seconds per envelope
};

class SentryClient {
 public:
  SentryClient(SentryDsn dsn, SentryClientOptions options);
  // Sends what is queued (at most two seconds), then stops the sending thread.
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  const SentryClientOptions& options() const noexcept { return options_; }

  // Queues one event; "event_id", "timestamp", "platform", "environment", "release" and "sdk" are
  // filled in when missing. Returns the event id.
  std::string capture_event(host::JsonObject event);
  std::string capture_message(std::string_view message, std::string_view level, std::string_view logger);
  std::string capture_exception(const std::exception_ptr& error, std::string_view logger);
  // Queues a finished transaction (a trace's root span with its child spans).
  void capture_transaction(host::JsonObject transaction);

  // The sampler's answer for a new trace, 0.0 without a sampler.
  double sample_rate(const host::JsonObject& sampling_context) const;

  // Waits until every queued envelope was sent or given up; false when `timeout` passed first.
  bool flush(double timeout_seconds);
  std::size_t dropped() const;

  // The envelope text of one item.
  static std::string envelope(const host::JsonObject& item, std::string_view item_type);

 private:
  void fill_common(host::JsonObject& item) const;
  void enqueue(std::string body);
  struct Transport;
  std::unique_ptr<Transport> transport_;
  SentryDsn dsn_;
  SentryClientOptions options_;
};

// The client that init_telemetry started, or null.
std::shared_ptr<SentryClient> current_client();
// Replaces it (null: reporting off); returns the previous one.
std::shared_ptr<SentryClient> set_current_client(std::shared_ptr<SentryClient> client);

// The JSON of an exception for an event's "exception" entry.
host::JsonObject exception_interface(const std::exception_ptr& error);

}  // namespace duvo_core::telemetry
