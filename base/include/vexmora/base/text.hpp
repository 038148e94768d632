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

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (either case); a malformed escape stays as it was. With plus_is_space a
// "+" is a blank, as in the form encoding of query strings.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The whole text as an unsigned decimal number: ASCII digits only (no sign, no blanks, at least
// one digit), none on overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// A byte count in decimal units with one decimal: "0.0 B", "1.5 MB", "31.9 GB". The unit is the
// largest one not above the count, so 999 999 bytes read "1000.0 KB".
std::string human_size(std::uint64_t bytes);

// Exactly 64 ASCII hex digits, returned lower-cased; else "Invalid SHA-256 (expected 64 hex
// chars, got {})" with the text's length in bytes. Nothing is trimmed.
Result<std::string> parse_sha256_hex(std::string_view text);

// The last segment of an absolute URL's path, percent escapes kept; "image.img.xz" when the text
// is no URL, its path does not begin with "/" or the segment is empty.
std::string url_file_name(std::string_view url);

}  // namespace vexmora
