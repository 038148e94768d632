#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whitespace sets for trim(), each named after the rule that counts those bytes as blank.
// HTTP's optional whitespace around a header field's value (RFC 9110).
inline constexpr std::string_view kHttpWhitespace = " \t";
// Blanks and line breaks: around a line of a text file or a header line as it arrived.
inline constexpr std::string_view kLineWhitespace = " \t\r\n";
// JSON's whitespace between tokens (RFC 8259).
inline constexpr std::string_view kJsonWhitespace = " \t\n\r";
// What isspace() takes in the C locale.
inline constexpr std::string_view kCWhitespace = " \t\n\v\f\r";

// The text without the bytes of `set` at both ends, at its start, at its end.
std::string_view trim(std::string_view text, std::string_view set);
std::string_view trim_start(std::string_view text, std::string_view set);
std::string_view trim_end(std::string_view text, std::string_view set);

// ASCII letters of either case are equal; every other byte only to itself.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lowercase(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Trims the Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Splits UTF-8 text at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The lines of a text: split at "\n", a "\r" before it dropped; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Appends two lower-case hex digits per byte, high nibble first.
void hex_encode(std::string_view bytes, std::string& out);

// Bytes as lower-case hex, two digits per byte.
std::string hex_lower(std::string_view bytes);

// Whether c (a char, or an int from a reader's peek) is one of '0'..'9', whatever the locale.
constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII classes, whatever the locale (<cctype>'s follow it, and take no plain char).
constexpr bool is_ascii_hex_digit(int c) {
  return c >= 0 && c <= 0x7f && hex_value(static_cast<char>(c)) >= 0;
}
constexpr bool is_ascii_upper(int c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_lower(int c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_alpha(int c) {
  return is_ascii_upper(c) || is_ascii_lower(c);
}
constexpr bool is_ascii_alnum(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

// %XX escapes decoded (either case); a malformed escape stays as it was. With plus_is_space a
// "+" is a blank, as in the form encoding of query strings.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Whether a "+" may stand before the digits.
enum class LeadingPlus { refused, allowed };

// The whole text as an unsigned decimal number: ASCII digits only (no blanks, at least one
// digit, no sign unless a "+" is allowed), none on overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           LeadingPlus plus = LeadingPlus::refused);

// A byte count in decimal units with one decimal: "0.0 B", "1.5 MB", "31.9 GB". The unit is the
// largest one not above the count, so 999 999 bytes read "1000.0 KB".
std::string human_size(std::uint64_t bytes);

// Whether the text is a SHA-256 digest in hex: exactly 64 ASCII hex digits, of either case (a
// digest is compared lower-cased, as parse_sha256_hex returns it).
bool is_sha256_hex(std::string_view text);

// Exactly 64 ASCII hex digits, returned lower-cased; else "Invalid SHA-256 (expected 64 hex
// chars, got {})" with the text's length in bytes. Nothing is trimmed.
Result<std::string> parse_sha256_hex(std::string_view text);

}  // namespace vexmora
