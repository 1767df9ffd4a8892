/*
 * Turns fixed times into text and compares whole strings, so padding, rounding and zone suffix are
 * checked together. Apart from one test that switches TZ, the calendar checks use UTC and do not
 * depend on the machine's zone. The clock test can only compare readings with each other, within
 * tolerances.
 */
#include "host/timefmt.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace host {
namespace {

using namespace std::chrono;

TEST(Iso8601Utc, FractionRoundedToMicrosecondsAndDroppedWhenZero) {
  struct Case {
    double seconds;
    const char* expected;
  };
  // A double near 1.75e9 moves in steps of about 0.24 microseconds, so .0000005 is stored as
  // roughly 0.48 and rounds down to zero, while .9999996 rounds up and carries into the next
  // second. For -1.25 the split gives -1 and -250000, then borrows a second: -2 and 750000.
  const Case cases[] = {
      {1753230545.091, "2025-07-23T00:29:05.091000+00:00"},
      {1753230545.0, "2025-07-23T00:29:05+00:00"},
      {1753230545.0000005, "2025-07-23T00:29:05+00:00"},
      {1753230545.9999996, "2025-07-23T00:29:06+00:00"},
      {0.5, "1970-01-01T00:00:00.500000+00:00"},
      {-1.25, "1969-12-31T23:59:58.750000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.seconds), c.expected) << c.seconds;

  const SystemTime t = SystemTime(seconds(1753230545)) + nanoseconds(123456789);
  EXPECT_EQ(iso8601_utc(t), "2025-07-23T00:29:05.123457+00:00");
  EXPECT_EQ(iso8601_utc(SystemTime(seconds(1753230545)) + nanoseconds(999999600)), "2025-07-23T00:29:06+00:00");
  // Appended, and a second written before (kept per thread) is not taken for another.
  std::string line = "at ";
  // Leaves 00:29:05 as the thread's kept second, so the next call, one second earlier, must
  // rebuild the text.
  iso8601_utc_into(line, SystemTime(seconds(1753230545)) + nanoseconds(5000));
  iso8601_utc_into(line, SystemTime(seconds(1753230544)));
  EXPECT_EQ(line, "at 2025-07-23T00:29:05.000005+00:002025-07-23T00:29:04+00:00");
}

TEST(Strftime, MicrosecondsZoneAndLiteralPercent) {
  const SystemTime t = SystemTime(seconds(1753230545)) + microseconds(91000);
  EXPECT_EQ(host::strftime("%Y-%m-%dT%H:%M:%S.%f%z", t, TimeZone::Utc), "2025-07-23T00:29:05.091000+0000");
  // The pair %% is consumed together, so the f after it is plain text.
  EXPECT_EQ(host::strftime("%%f %a %j|%", t, TimeZone::Utc), "%f Wed 204|%");
  EXPECT_EQ(host::strftime("", t, TimeZone::Utc), "");
  // Rounding stops at the microsecond: .999 does not push the seconds to 06.
  EXPECT_EQ(host::strftime("%d/%m/%Y %H:%M:%S", 1753230545.999, TimeZone::Utc), "23/07/2025 00:29:05");
}

// Local time follows TZ; the zone is switched for this test only.
TEST(Strftime, LocalTimeUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX counts offsets west of Greenwich as positive, so -05:30 means 5:30 ahead of UTC: 00:29
  // becomes 05:59.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  const std::string text = host::strftime("%d/%m/%Y %H:%M:%S.%f %z", 1753230545.091, TimeZone::Local);
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(text, "23/07/2025 05:59:05.091000 +0530");
}

TEST(Clocks, WallAndMonotonic) {
  const double wall = now_seconds();
  EXPECT_NEAR(wall, to_epoch_seconds(system_clock::now()), 1.0);
  const double a = monotonic_seconds();
  const double b = monotonic_seconds();
  EXPECT_LE(a, b);
  // The nanosecond count exceeds what a double holds exactly, hence the tolerance.
  EXPECT_NEAR(to_epoch_seconds(from_epoch_seconds(1753230545.25)), 1753230545.25, 1e-6);
}

}  // namespace
}  // namespace host
