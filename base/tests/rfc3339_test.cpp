/*
 * Pins the RFC 3339 writer and both readers to known instants. It covers the length of the
 * fraction, the spellings accepted on input, the texts refused, and years that fit the parsed
 * instant but not the clock.
 */
#include "vexmora/base/rfc3339.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  // Prints as 2023-11-14T22:13:20Z. Each case adds its extra to this; the negative ones cancel it
  // to land on 1970, one second before it, or 2000.
  const system_clock::time_point t{1'700'000'000s};
  struct Case {
    system_clock::duration extra;
    const char* want;
  } cases[] = {
      {0s, "2023-11-14T22:13:20Z"},
      {120ms, "2023-11-14T22:13:20.120Z"},
      {123456us, "2023-11-14T22:13:20.123456Z"},
      {5000us, "2023-11-14T22:13:20.005Z"},
      {1ns, "2023-11-14T22:13:20.000000001Z"},
      {999999999ns, "2023-11-14T22:13:20.999999999Z"},
      {-1'700'000'000s, "1970-01-01T00:00:00Z"},
      {-1'700'000'001s, "1969-12-31T23:59:59Z"},
      {-1'700'000'000s + 951'868'800s, "2000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(t + c.extra), c.want);
}

TEST(Rfc3339, ReadsWhatItWritesAndTheFormsOthersWrite) {
  EXPECT_EQ(parse_rfc3339_time_point("1970-01-01T00:00:00Z"), system_clock::time_point{});
  // Lower-case t, a short fraction and an offset at once: 01:00:00.25 at +01:00 is midnight UTC
  // plus 250 ms.
  EXPECT_EQ(parse_rfc3339_time_point("2000-03-01t01:00:00.25+01:00"),
            system_clock::time_point(951'868'800s) + 250ms);
  EXPECT_EQ(parse_rfc3339_time_point("1969-12-31T23:59:59-00:00"), system_clock::time_point(-1s));
  EXPECT_EQ(parse_rfc3339_time_point("2026-05-10 13:30:00+02:00"),
            parse_rfc3339_time_point("2026-05-10T11:30:00Z"));
  // The tenth fraction digit is dropped, not rounded.
  EXPECT_EQ(parse_rfc3339_instant("2026-05-10T11:30:00.1234567891z"),
            (Rfc3339Instant{.seconds = 1'778'412'600, .nanos = 123'456'789}));
  EXPECT_TRUE(parse_rfc3339_time_point("2024-02-29T23:59:60Z"));  // a leap second
  const system_clock::time_point t{1'700'000'000s + 123456us};
  EXPECT_EQ(parse_rfc3339_time_point(format_rfc3339_utc(t)), t);
}

TEST(Rfc3339, RefusesWhatIsNoDateTime) {
  // Nearly every text is one step from a valid one. "+026" matters because a general integer
  // parser could take the sign as part of the year.
  for (const char* bad :
       {"", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
        "2026-01-01T00:00:61Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100",
        "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00Z ", "2026-01-01X00:00:00Z",
        "26-01-01T00:00:00Z", "2026-01-01T00:00:00", "2026-1-01T00:00:00Z", "+026-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339_instant(bad)) << bad;
}

// Four-digit years reach beyond what the clock holds: the instant reads, the clock time not.
TEST(Rfc3339, YearsBeyondTheClock) {
  ASSERT_TRUE(parse_rfc3339_instant("1000-01-01T00:00:00Z"));
  EXPECT_EQ(parse_rfc3339_instant("1000-01-01T00:00:00Z")->seconds, -30610224000);
  // A 64-bit count of nanoseconds reaches only about 292 years either side of 1970.
  EXPECT_FALSE(parse_rfc3339_time_point("1000-01-01T00:00:00Z"));
  // The largest instant the reader accepts: second 60 ends the year at 253,402,300,800, and the
  // offset of -23:59 adds 86,340.
  EXPECT_EQ(parse_rfc3339_instant("9999-12-31T23:59:60-23:59")->seconds, 253402387140);
}

}  // namespace
}  // namespace vexmora
