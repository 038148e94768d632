#include "vexmora/flasher-core/shell_quote.hpp"

#include <cstdint>

namespace vexmora {

namespace {

// Decodes the UTF-8 sequence starting at text[i]; a malformed byte counts as one code point of
// its own that is never white space.
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  auto continuation = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
  };
  if (byte < 0x80) return {byte, 1};
  if ((byte & 0xE0) == 0xC0 && continuation(1)) {
    return {(static_cast<char32_t>(byte & 0x1F) << 6) | cont(1), 2};
  }
  if ((byte & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    return {(static_cast<char32_t>(byte & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  }
  if ((byte & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
    return {(static_cast<char32_t>(byte & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) |
                cont(3),
            4};
  }
  return {0xFFFFFFFF, 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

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

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.code)) break;
    begin += d.length;
  }
  // Walk forward over the rest, remembering where the last non-space code point ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!is_white_space(d.code)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

std::optional<std::string> clean_optional_text(std::string_view text) {
  const std::string stripped = strip_controls(text);
  const std::string_view trimmed = trim_whitespace(stripped);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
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
