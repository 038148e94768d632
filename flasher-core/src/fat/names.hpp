#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vexmora::fat {

using ShortName = std::array<std::uint8_t, 11>;

// Decodes UTF-8 into UTF-16 code units; none for invalid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Case-insensitive comparison key (simple case folding of ASCII, Latin-1, Greek and Cyrillic).
std::u32string fold_case(std::string_view utf8);

// Whether a long name may be stored: 1..255 UTF-16 units, no control characters or "*/:<>?\|,
// not "." or "..", not ending in a dot or a blank.
bool valid_long_name(std::string_view name);

// The 8.3 name as shown, lower-cased where the NT case bits (0x08 base, 0x10 extension) say.
std::string short_name_display(const ShortName& raw, std::uint8_t nt_case);

struct ShortNameChoice {
  ShortName raw{};
  std::uint8_t nt_case = 0;
  bool needs_long_name = false;
};

// The short entry for a new name: the name itself when it fits 8.3 with one case per part,
// else an upper-case ASCII alias "BASE~N.EXT" unique among taken.
std::optional<ShortNameChoice> choose_short_name(std::string_view name,
                                                 const std::set<ShortName>& taken);

std::uint8_t lfn_checksum(const ShortName& raw);

}  // namespace vexmora::fat
