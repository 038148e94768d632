#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Standard alphabet (RFC 4648, "+" and "/"), with "=" padding.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: padding required, length a multiple of 4, "=" only at the end, no non-zero spare bits,
// nothing outside the alphabet (no white space). Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// The same decoder, saying why it refuses, the first of: "invalid symbol '<c>' at offset <n>"
// (a printable byte) or "invalid byte 0x<hh> at offset <n>"; "invalid length <n> (not a
// multiple of 4; padding missing?)"; "invalid padding at offset <n>"; "non-canonical encoding
// (the last symbol has bits set past the data)".
Result<std::string> base64_decode_checked(std::string_view text);

}  // namespace vexmora
