/*
 * Helpers for text held as bytes: UTF-8 checks and repair, trimming and splitting, hex, decimal,
 * ASCII case, sizes and percent decoding. The UTF-8 functions walk the input with decode,
 * advancing by the length it returns and handling 0 as an invalid byte. Functions that return
 * string_view give slices of their input, so the caller must keep that input alive.
 */
#include "vexmora/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace vexmora {
namespace {

// Decodes one code point at text[i]; returns its length, or 0 when the sequence is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Smallest code point that needs this many bytes. It exposes overlong forms: c0 af decodes to
  // 0x2f, which is below 0x80 and fits in one byte.
  char32_t min;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  // Must come before the loop, since b(k) does not check bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // Besides overlong forms, this refuses values past U+10FFFF and surrogates; ed a0 80, for
  // example, decodes to 0xd800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    // Only one byte is skipped, so good text after a bad lead byte survives. Each bad byte gets
    // its own U+FFFD: a cut-off e2 82 at the end yields two.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means that no word is open.
  std::size_t start = std::string_view::npos;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    // An invalid byte counts as part of a word. Testing n first matters because cp holds no usable
    // value after a failed decode.
    bool ws = n != 0 && is_white_space(cp);
    if (n == 0) n = 1;
    if (ws) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  // first stays at s.size() until something other than white space is seen, which is how blank
  // input is told apart below.
  std::size_t first = s.size(), last = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    bool ws = n != 0 && is_white_space(cp);
    if (n == 0) n = 1;
    if (!ws) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last - first);
}

void hex_encode(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  hex_encode(bytes, out);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR is dropped only in front of an LF: "a\r\nb\r" gives "a" and "b\r". A final LF adds no
    // empty line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view trim_start(std::string_view text, std::string_view set) {
  auto first = text.find_first_not_of(set);
  // When every character is in the set, the result is an empty view at the end of the text, still
  // pointing into it.
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view set) {
  auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view set) {
  return trim_end(trim_start(text, set), set);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingPlus plus) {
  if (plus == LeadingPlus::allowed && text.starts_with('+')) text.remove_prefix(1);
  // At most one plus is skipped, and a digit must follow, so "+" and "++1" are refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and trailing text leaves end short, so both 18446744073709551616 and "12a"
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  double scale = 1;
  std::uint64_t size = 1;
  // Dividing bytes, rather than multiplying size ahead of the test, cannot overflow. For 1500 the
  // loop runs once and the result is "1.5 KB"; 999 stays "999.0 B".
  while (unit + 1 < kUnits.size() && bytes / 1000 >= size) {
    size *= 1000;
    scale *= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / scale, kUnits[unit]);
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_hex_digit(c); });
}

Result<std::string> parse_sha256_hex(std::string_view text) {
  if (!is_sha256_hex(text)) {
    return fail(fmt::format("Invalid SHA-256 (expected 64 hex chars, got {})", text.size()));
  }
  // One letter case for the result lets equal digests compare equal as text.
  std::string out = ascii_lowercase(text);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    // Both digits must be present and valid, or the percent sign is copied as it is: "%41" gives
    // "A", while "%4" and "%zz" stay unchanged. Decoded bytes are not looked at again, so "%2B"
    // gives a plus even when plus_is_space is set.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vexmora
