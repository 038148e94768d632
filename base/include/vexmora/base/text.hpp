#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vexmora
