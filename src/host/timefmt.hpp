// Time stamps as the library writes them: strftime with %f, ISO 8601 in UTC with a +00:00 zone,
// and clocks read as seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace host {

using SystemTime = std::chrono::system_clock::time_point;

enum class TimeZone { Local, Utc };

// strftime of the C library on the broken-down time of `when` in `zone`, plus %f (six-digit
// microseconds). %z gives "+0000" in UTC and the local offset otherwise; %% is a literal %.
std::string strftime(std::string_view format, SystemTime when, TimeZone zone = TimeZone::Local);
// Same, for a time given as seconds since the Unix epoch with a fraction.
std::string strftime(std::string_view format, double epoch_seconds, TimeZone zone = TimeZone::Local);

// ISO 8601 extended form in UTC rounded to the microsecond, as "2026-12-15T03:53:10.123456+00:00";
// the point and the fraction are left out when the microseconds are zero. Never "Z".
std::string iso8601_utc(SystemTime when);
std::string iso8601_utc(double epoch_seconds);
// iso8601_utc(when) appended to `out`.
void iso8601_utc_into(std::string& out, SystemTime when);

// Wall clock, seconds since the Unix epoch with a fraction.
double now_seconds();
// Monotonic clock in seconds (arbitrary origin): for measuring durations.
double monotonic_seconds();

SystemTime from_epoch_seconds(double epoch_seconds);
double to_epoch_seconds(SystemTime when);

}  // namespace host
