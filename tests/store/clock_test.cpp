/*
 * Checks that store::parse_rfc3339 reads back the times the store writes, accepts other spellings
 * of the same instant, and gives no value for malformed text or impossible dates.
 */
#include <gtest/gtest.h>

#include "store/clock.h"

namespace {

using namespace std::chrono;

TEST(Clock, ReadsTheTimesItWritesAndRefusesOthers) {
  const auto t = sys_days(2026y / 1 / 2) + 3h + 4min + 5s + 678ms;
  // All four texts name one instant: 22:34:05.678 on January 1 at -04:30 is 03:04:05.678 UTC on
  // January 2.
  for (const auto& text :
       {store::rfc3339_offset(t), std::string("2026-01-02T03:04:05.678Z"),
        std::string("2026-01-02T05:04:05.678+02:00"), std::string("2026-01-01 22:34:05.678-04:30")})
    EXPECT_EQ(store::parse_rfc3339(text), t) << text;
  EXPECT_EQ(store::parse_rfc3339("2026-01-02T03:04:05+00:00"),
            sys_days(2026y / 1 / 2) + 3h + 4min + 5s);
  EXPECT_EQ(store::parse_rfc3339("2026-01-02t03:04:05.250z"), t - 428ms);
  // A negative offset is added to reach UTC: 02:34 plus 00:30 is 03:04, one nanosecond past t.
  EXPECT_EQ(store::parse_rfc3339("2026-01-02T02:34:05.678000001-00:30"), t + 1ns);
  for (const char* bad :
       {"", "2026-01-02", "2026-02-30T00:00:00Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04:05Zx", "2026-01-02T03:04:05Z ", "2026-01-02T24:00:00Z", "not a time"})
    EXPECT_FALSE(store::parse_rfc3339(bad)) << bad;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  EXPECT_EQ(store::parse_rfc3339(store::now_rfc3339()).has_value(), true);
  EXPECT_EQ(store::parse_rfc3339(store::rfc3339_offset(now)), now);
}

} // namespace
