#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexmora {

// Standard alphabet (RFC 4648, "+" and "/"), with "=" padding.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: padding required, length a multiple of 4, "=" only at the end, no non-zero spare bits,
// nothing outside the alphabet (no white space). Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vexmora
