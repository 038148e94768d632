/*
 * Converts between system clock times and RFC 3339 text, writing UTC and reading numeric offsets
 * as well as Z. Reading has two layers: parse_rfc3339_instant checks the whole text and yields
 * seconds since 1970 plus nanoseconds, and parse_rfc3339_time_point narrows that to what the clock
 * can hold. Both answer bad text with nullopt.
 */
#include "vexmora/base/rfc3339.hpp"

#include <fmt/format.h>

#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

namespace chr = std::chrono;

// The whole of `width` characters from `at` as decimal digits.
bool read_digits(std::string_view text, std::size_t at, std::size_t width, int& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!is_ascii_digit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339_utc(chr::system_clock::time_point t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 s falls on day -1
  // with 86,399 s left, which prints as 23:59:59.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{chr::floor<chr::nanoseconds>(t - day)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  // The fraction takes the shortest exact group of three digits: 5,000,000 ns gives .005,
  // 123,456,000 ns gives .123456, and 0 gives none.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The first read proves only four characters, so the size test must come before t[4] and the
  // later fixed indexes.
  if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
      t[16] != ':' || !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t first = at;
    // Nanoseconds that the next digit is worth. After nine digits it is 0, so further digits are
    // accepted but dropped.
    std::int32_t scale = 100'000'000;
    while (at < t.size() && is_ascii_digit(t[at])) {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh, om;
    if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time east of UTC is ahead, so the offset is subtracted below: 01:00+01:00 becomes
    // 00:00 UTC.
    offset = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // Four-digit years keep this within about ±3e11 s: no overflow anywhere.
  const std::int64_t days = chr::sys_days{date}.time_since_epoch().count();
  return Rfc3339Instant{.seconds = days * 86'400 + hour * 3600 + minute * 60 + second - offset,
                        .nanos = nanos};
}

std::optional<chr::system_clock::time_point> parse_rfc3339_time_point(std::string_view t) {
  auto parsed = parse_rfc3339_instant(t);
  if (!parsed) return std::nullopt;
  using Duration = chr::system_clock::duration;
  // One second is held back at each end, so adding the nanoseconds cannot leave the clock's range.
  constexpr std::int64_t kLimit = chr::duration_cast<chr::seconds>(Duration::max()).count() - 1;
  if (parsed->seconds > kLimit || parsed->seconds < -kLimit) return std::nullopt;
  return chr::system_clock::time_point(chr::duration_cast<Duration>(
      chr::seconds(parsed->seconds) + chr::nanoseconds(parsed->nanos)));
}

}  // namespace vexmora
