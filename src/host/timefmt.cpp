#include "host/timefmt.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace host {
namespace {

using std::chrono::nanoseconds;

// Whole seconds (floored) and the microseconds within them (0..999999), rounded half to even.
void split_micros(SystemTime when, std::time_t& seconds, long& micros) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
  long long us = ns / 1000;
  long long rest = ns % 1000;
  if (rest < 0) rest += 1000, us -= 1;
  if (rest > 500 || (rest == 500 && (us & 1))) ++us;
  long long s = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) frac += 1000000, s -= 1;
  seconds = static_cast<std::time_t>(s);
  micros = static_cast<long>(frac);
}

// The same split for a float time, computed on the float itself (modf, scale, round half to
// even) so that the result is the one the reference conversion gives for the same value.
void split_micros(double epoch_seconds, std::time_t& seconds, long& micros) {
  double whole;
  double frac = std::modf(epoch_seconds, &whole) * 1e6;
  frac = std::nearbyint(frac);  // the default rounding mode is to nearest, ties to even
  if (frac >= 1e6) frac -= 1e6, whole += 1;
  else if (frac < 0) frac += 1e6, whole -= 1;
  seconds = static_cast<std::time_t>(whole);
  micros = static_cast<long>(frac);
}

std::tm broken_down(std::time_t seconds, TimeZone zone) {
  std::tm tm{};
  if (zone == TimeZone::Utc) gmtime_r(&seconds, &tm);
  else localtime_r(&seconds, &tm);
  return tm;
}

void append_c_strftime(std::string& out, const std::string& piece, const std::tm& tm) {
  if (piece.empty()) return;
  // The C function cannot tell an empty result from a too small buffer: grow until it fits.
  std::size_t size = 64 + piece.size() * 4;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::string buffer(size, '\0');
    std::size_t n = std::strftime(buffer.data(), buffer.size(), piece.c_str(), &tm);
    if (n > 0 || size > 4096 + piece.size() * 64) {
      out.append(buffer.data(), n);
      return;
    }
  }
}

std::string format_split(std::string_view format, std::time_t seconds, long micros, TimeZone zone) {
  // The C conversions see whole seconds; %f comes from the rounded time, so both agree.
  const std::tm tm = broken_down(seconds, zone);
  std::string out;
  std::string pending;  // text handed to the C function in one piece
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      pending.push_back(c);
      continue;
    }
    const char spec = format[i + 1];
    if (spec == 'f' || (spec == 'z' && zone == TimeZone::Utc)) {
      append_c_strftime(out, pending, tm);
      pending.clear();
      out += spec == 'f' ? fmt::format("{:06d}", micros) : "+0000";
    } else {
      pending.push_back('%');
      pending.push_back(spec);
    }
    ++i;
  }
  append_c_strftime(out, pending, tm);
  return out;
}

void iso_split_into(std::string& out, std::time_t seconds, long micros) {
  // Times come many to a second (log records, task timestamps) and the calendar is the costly
  // part: each thread keeps the text of the last whole second it wrote.
  struct LastSecond {
    std::time_t seconds = 0;
    std::string text;  // "YYYY-MM-DDTHH:MM:SS"
  };
  thread_local LastSecond last;
  if (last.text.empty() || last.seconds != seconds) {
    const std::tm tm = broken_down(seconds, TimeZone::Utc);
    last.text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
    last.seconds = seconds;
  }
  out += last.text;
  if (micros != 0) {
    char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
    for (int i = 6; i >= 1; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
    out.append(digits, sizeof digits);
  }
  out += "+00:00";
}

std::string iso_split(std::time_t seconds, long micros) {
  std::string out;
  out.reserve(32);
  iso_split_into(out, seconds, micros);
  return out;
}

}  // namespace

std::string strftime(std::string_view format, SystemTime when, TimeZone zone) {
  std::time_t seconds;
  long micros;
  split_micros(when, seconds, micros);
  return format_split(format, seconds, micros, zone);
}

std::string strftime(std::string_view format, double epoch_seconds, TimeZone zone) {
  std::time_t seconds;
  long micros;
  split_micros(epoch_seconds, seconds, micros);
  return format_split(format, seconds, micros, zone);
}

std::string iso8601_utc(SystemTime when) {
  std::time_t seconds;
  long micros;
  split_micros(when, seconds, micros);
  return iso_split(seconds, micros);
}

void iso8601_utc_into(std::string& out, SystemTime when) {
  std::time_t seconds;
  long micros;
  split_micros(when, seconds, micros);
  iso_split_into(out, seconds, micros);
}

std::string iso8601_utc(double epoch_seconds) {
  std::time_t seconds;
  long micros;
  split_micros(epoch_seconds, seconds, micros);
  return iso_split(seconds, micros);
}

double now_seconds() { return to_epoch_seconds(std::chrono::system_clock::now()); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SystemTime from_epoch_seconds(double epoch_seconds) {
  // Keep whole seconds and fraction apart so that large times lose no sub-microsecond precision
  // in the conversion itself.
  const double whole = std::floor(epoch_seconds);
  const auto frac_ns = static_cast<long long>(std::llround((epoch_seconds - whole) * 1e9));
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(static_cast<long long>(whole)) + nanoseconds(frac_ns)));
}

double to_epoch_seconds(SystemTime when) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
  return static_cast<double>(ns) / 1e9;
}

}  // namespace host
