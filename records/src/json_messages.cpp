/*
 * Builds the wording of JSON read errors. The functions keep no state and know nothing of
 * positions; line and column are kept apart from the message and joined to it only for display.
 */
#include "vexmora/records/json_messages.hpp"

#include <fmt/format.h>

namespace vexmora::json::msg {

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// The list depends on the count: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`" from three on.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  std::string list;
  if (variants.size() == 1) {
    list = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// Quotes text for use inside a message, escaping quotes, backslashes and control characters so
// that the message stays on one line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 control characters (U+0080..U+009F) are the two-byte forms C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", c1);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out += "\"";
  return out;
}

}  // namespace vexmora::json::msg
