#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// RFC 3339 date-times: the one writer and the one reader.
namespace vexmora {

// "2023-11-14T22:13:20Z" in UTC; a fraction only when the time has one, with 3, 6 or 9 digits,
// the fewest that hold it exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// An instant as seconds since 1970-01-01T00:00:00Z and the nanoseconds after them.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const Rfc3339Instant&) const = default;
};

// A date-time as RFC 3339 writes it: four-digit year, "T", "t" or " " between date and time, a
// fraction of any length (digits past the ninth dropped), "Z", "z" or a "+hh:mm"/"-hh:mm"
// offset; a second of 60 is taken (a leap second) and counts as the next. Real dates only (no
// 30 February). None for anything else.
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);

// The same as a clock time; none also where the clock cannot hold it (beyond about 1678-2262).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_time_point(
    std::string_view text);

}  // namespace vexmora
