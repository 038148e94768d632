/*
 * Cleans and quotes text byte by byte; the quote and backslash tests can't hit the inside of a
 * multi-byte UTF-8 character, whose bytes are all 0x80 or higher.
 */
#include "shell_quote_internal.hpp"

#include "vexmora/base/text.hpp"

namespace vexmora {

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      ++i;
      continue;
    }
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

std::optional<std::string> clean_optional_text(std::string_view text) {
  const std::string stripped = strip_controls(text);
  // Stripping comes first because a control character at the edge would shield the blanks behind
  // it from the trim.
  const std::string_view trimmed = trim_unicode_whitespace(stripped);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens a new string: it's becomes
      // it'\''s.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string double_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace vexmora
