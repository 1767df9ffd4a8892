/*
 * Reads retry settings from a JSON object, writes them back, and computes the wait before each
 * retry. Reading walks the keys once, collects an error text per bad field and throws only at the
 * end, so no partly read settings reach the caller. The waits grow exponentially up to a cap, and
 * jitter then picks a random point in the upper half of that wait.
 */
#include "platform/tavren_core/retry_config.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/errors.hpp"

namespace tavren_core {

namespace {

// Accepts whole numbers written as floating point too: 5.0 passes, 2.5 does not.
bool is_integral(const host::Json& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::floor(v.get_double()) == v.get_double();
}

}  // namespace

RetryConfig RetryConfig::from_json(const host::JsonObject& json) {
  RetryConfig out;
  std::vector<std::string> errors;
  // Checks one numeric field against its lower bound. On failure it adds an error and leaves
  // `into` untouched, so the default stays.
  auto number = [&](std::string_view key, double min, bool allow_equal, double& into) {
    const host::Json* v = json.if_contains(key);
    if (!v) return;
    if (!v->is_number()) {
      errors.push_back(std::string(key) + ": expected a number");
      return;
    }
    double d = v->to_number<double>();
    if (!std::isfinite(d) || (allow_equal ? d < min : d <= min)) {
      errors.push_back(std::string(key) + ": expected a number greater than " + (allow_equal ? "or equal to " : "") +
                       std::to_string(static_cast<int>(min)));
      return;
    }
    into = d;
  };
  for (const auto& [key, value] : json) {
    if (key == "max_retries") {
      if (!is_integral(value) || value.to_number<double>() < 0)
        errors.push_back("max_retries: expected a non-negative integer");
      else
        out.max_retries = static_cast<int>(value.to_number<double>());
    } else if (key == "jitter") {
      if (!value.is_bool())
        errors.push_back("jitter: expected a boolean");
      else
        out.jitter = value.get_bool();
    } else if (key == "timeout") {
      // An explicit null means no limit, which is also how to_json writes an unset timeout.
      if (value.is_null()) {
        out.timeout.reset();
      } else {
        // The bound excludes 0, so number() never stores 0 here: t is still 0 after a rejected
        // value, and the timeout is set only when t is above 0.
        double t = 0;
        number("timeout", 0, false, t);
        if (value.is_number() && t > 0) out.timeout = t;
      }
    } else if (key == "base_delay") {
      number(key, 0, true, out.base_delay);
    } else if (key == "max_delay") {
      number(key, 0, true, out.max_delay);
    } else if (key == "exponential_base") {
      number(key, 1, true, out.exponential_base);
    } else {
      // Kept rather than rejected, so that a round trip through to_json returns equal settings.
      out.extra[key] = value;
    }
  }
  if (!errors.empty()) {
    std::string message = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                          " for RetryConfig";
    for (const auto& e : errors) message += "\n" + e;
    throw host::ValidationError(message);
  }
  return out;
}

host::JsonObject RetryConfig::to_json() const {
  host::JsonObject out{{"max_retries", max_retries}, {"base_delay", base_delay},
                       {"max_delay", max_delay},     {"exponential_base", exponential_base},
                       {"jitter", jitter},           {"timeout", timeout ? host::Json(*timeout) : host::Json(nullptr)}};
  // Written last, so an entry placed in `extra` by hand under a known key would override that
  // setting.
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

double RetryConfig::delay_for(int retry) const {
  if (retry < 1) return 0.0;
  // With the defaults (base 1, growth 2, cap 10), retries 1 to 5 wait 1, 2, 4, 8 and 10 seconds;
  // the fifth would be 16 without the cap.
  double d = base_delay * std::pow(exponential_base, retry - 1);
  return std::min(d, max_delay);
}

double RetryConfig::jittered_delay_for(int retry) const {
  const double delay = delay_for(retry);
  if (!jitter) return delay;
  // One generator per thread, so concurrent calls need no lock around its state.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(delay / 2, delay)(gen);
}

}  // namespace tavren_core
