// Retry settings of a model call: how often to try again after a transient failure, how long to
// wait between attempts, and how long one attempt may take.
#pragma once

#include <optional>

#include "host/json.hpp"

namespace tavren_core {

struct RetryConfig {
  int max_retries = 3;            // retries after the first attempt
  double base_delay = 1.0;        // seconds before the first retry
  double max_delay = 10.0;        // cap of the wait between attempts
  double exponential_base = 2.0;  // growth of the wait per retry
  bool jitter = true;             // spread waits randomly over [delay / 2, delay]
  std::optional<double> timeout;  // seconds one attempt may take; none: no limit
  host::JsonObject extra;         // unknown keys, kept as given

  // Reads the settings from keyword values; every bad field is reported at once as
  // host::ValidationError.
  static RetryConfig from_json(const host::JsonObject& json);
  host::JsonObject to_json() const;

  // The wait before retry number `retry` (1 for the first), without jitter.
  double delay_for(int retry) const;
  // The same wait, spread over [delay / 2, delay] when `jitter` is on.
  double jittered_delay_for(int retry) const;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

}  // namespace tavren_core
