/*
 * Converts names between UTF-8, UTF-16 and code points, checks long names, and builds, displays
 * and checksums the 11-byte short names of a FAT directory. Both outward conversions and the alias
 * code start from one strict UTF-8 decoder, so text it rejects cannot become a long name or get a
 * short one. Choosing a short name first validates the long name, then tries it as plain 8.3, and
 * only then numbers aliases until one is not in the caller's set of taken names. No state is kept
 * between calls.
 */
#include "fat/names.hpp"

#include <algorithm>
#include <string>

#include "vexmora/base/text.hpp"

namespace vexmora::fat {

namespace {

std::optional<std::u32string> utf8_to_utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte such as 0x80 or
    // an invalid lead such as 0xFF.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<std::uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (cb & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. It rejects overlong forms: C0
    // 80 decodes to 0, below the 0x80 needed for two bytes.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Maps one code point to one, so lengths never change and no character expands; ß stays as it is.
// Code points outside the listed ranges come back unchanged.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;   // Latin-1
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs upper/lower as even/odd, shifted by one in two runs.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // For example 0x100 is even and becomes 0x101, while 0x139 lies in an odd run and becomes
    // 0x13A.
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

// Characters allowed in a short name besides A-Z and 0-9.
bool short_char(char c) {
  if (is_ascii_upper(c) || is_ascii_digit(c)) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// A part of at most max characters, all short-name characters in one case.
std::optional<std::uint8_t> plain_part(std::string_view part, std::size_t max,
                                       std::uint8_t lower_bit) {
  if (part.size() > max) return std::nullopt;
  bool lower = false, upper_seen = false;
  for (char c : part) {
    if (!short_char(ascii_upper(c))) return std::nullopt;
    lower |= is_ascii_lower(c);
    upper_seen |= is_ascii_upper(c);
  }
  // One case bit covers the whole part, so mixed case such as "ReadMe" cannot be kept in a short
  // name alone. Digits and symbols set neither flag.
  if (lower && upper_seen) return std::nullopt;
  return lower ? lower_bit : 0;
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  auto cps = utf8_to_utf32(text);
  if (!cps) return std::nullopt;
  std::u16string out;
  for (char32_t c : *cps) {
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate is joined only with a low one right after it. Any other surrogate becomes
    // U+FFFD, so the output is always valid UTF-8.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Builds a key for case-insensitive comparison. One bad sequence makes the whole name fall back to
// raw bytes, without folding.
std::u32string fold_case(std::string_view utf8) {
  auto cps = utf8_to_utf32(utf8);
  std::u32string out;
  if (!cps) {
    // Undecodable bytes compare as themselves.
    for (char c : utf8) out += static_cast<char32_t>(static_cast<std::uint8_t>(c));
    return out;
  }
  for (char32_t c : *cps) out += fold(c);
  return out;
}

bool valid_long_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  auto units = utf8_to_utf16(name);
  // The limit counts UTF-16 units, not characters or bytes, so a character above U+FFFF uses two
  // of the 255.
  if (!units || units->size() > 255) return false;
  for (char16_t c : *units) {
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string short_name_display(const ShortName& raw, std::uint8_t nt_case) {
  auto part = [&](std::size_t from, std::size_t len, bool lower) {
    std::string s;
    for (std::size_t i = from; i < from + len; ++i) {
      auto c = static_cast<char>(raw[i]);
      // A first byte of 0xE5 marks a deleted FAT entry, so a name that really starts with it is
      // stored with 0x05.
      if (i == 0 && raw[i] == 0x05) c = static_cast<char>(0xE5);
      s += c;
    }
    s.resize(trim_end(s, " ").size());
    std::string out;
    for (char c : s) {
      auto b = static_cast<std::uint8_t>(c);
      if (lower) c = ascii_lower(c);
      // Bytes of the OEM code page outside ASCII are shown as their Latin-1 characters.
      if (b >= 0x80) {
        append_utf8(out, b);
      } else {
        out += c;
      }
    }
    return out;
  };
  // Bits 0x08 and 0x10 ask for a lower-case base and extension, matching what choose_short_name
  // stores in nt_case.
  std::string base = part(0, 8, nt_case & 0x08);
  std::string ext = part(8, 3, nt_case & 0x10);
  return ext.empty() ? base : base + "." + ext;
}

std::optional<ShortNameChoice> choose_short_name(std::string_view name,
                                                 const std::set<ShortName>& taken) {
  if (!valid_long_name(name)) return std::nullopt;
  ShortNameChoice choice;
  choice.raw.fill(' ');

  // The name itself when it is a plain 8.3 name.
  auto dot = name.find('.');
  // Only a name with at most one dot, and not at the start, can be plain 8.3.
  if (dot != 0 &&
      (dot == std::string_view::npos || name.find('.', dot + 1) == std::string_view::npos)) {
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    auto base_case = plain_part(base, 8, 0x08);
    auto ext_case = plain_part(ext, 3, 0x10);
    if (base_case && ext_case && !base.empty()) {
      for (std::size_t i = 0; i < base.size(); ++i) choice.raw[i] = ascii_upper(base[i]);
      for (std::size_t i = 0; i < ext.size(); ++i) choice.raw[8 + i] = ascii_upper(ext[i]);
      if (!taken.contains(choice.raw)) {
        // "readme.TXT" is stored as README and TXT with nt_case 0x08, so the display restores its
        // case without a long name.
        choice.nt_case = *base_case | *ext_case;
        return choice;
      }
      // The plain form is taken, so its bytes are cleared and the name goes on to get a numbered
      // alias.
      choice.raw.fill(' ');
    }
  }

  // An alias: upper-case ASCII, leading dots and blanks dropped, others replaced by '_'.
  choice.needs_long_name = true;
  auto cps = utf8_to_utf32(name);
  // Safe to dereference: valid_long_name has already decoded the same text with the same decoder.
  std::u32string text = *cps;
  std::size_t start = text.find_first_not_of(U'.');
  if (start == std::u32string::npos) start = text.size();
  std::size_t last_dot = text.rfind(U'.');
  // A dot among the leading ones does not begin an extension: ".bashrc" becomes BASHRC~1 with no
  // extension.
  if (last_dot != std::u32string::npos && last_dot < start) last_dot = std::u32string::npos;
  auto convert = [](std::u32string_view part, std::size_t max) {
    std::string out;
    for (char32_t c : part) {
      if (out.size() == max) break;
      if (c == U' ' || c == U'.') continue;
      char a = c < 0x80 ? ascii_upper(static_cast<char>(c)) : '_';
      out += short_char(a) ? a : '_';
    }
    return out;
  };
  std::u32string_view all(text);
  std::string base = convert(
      all.substr(start, last_dot == std::u32string::npos ? std::u32string::npos : last_dot - start),
      8);
  std::string ext =
      last_dot == std::u32string::npos ? std::string() : convert(all.substr(last_dot + 1), 3);
  if (base.empty()) base = "_";

  for (std::uint32_t n = 1; n <= 999999; ++n) {
    std::string tail = "~" + std::to_string(n);
    // The base shrinks as the number grows, keeping base and tail within 8 bytes. "My File.tar.gz"
    // gives base MYFILETA, cut to MYFILE~1 with extension GZ; ~999999 still leaves one base
    // character.
    std::string b = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail;
    choice.raw.fill(' ');
    std::copy(b.begin(), b.end(), choice.raw.begin());
    std::copy(ext.begin(), ext.end(), choice.raw.begin() + 8);
    if (!taken.contains(choice.raw)) return choice;
  }
  return std::nullopt;
}

std::uint8_t lfn_checksum(const ShortName& raw) {
  std::uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte modulo 256, so byte order matters. A sum
  // of 0x01 rotates to 0x80 before the next byte is added.
  for (std::uint8_t b : raw) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
  return sum;
}

}  // namespace vexmora::fat
