/*
 * Encodes three bytes at a time into four symbols through a 24-bit integer, and decodes by the
 * reverse path with a lookup table built at compile time from the same alphabet. Decoding checks
 * the whole text for foreign symbols, length and padding before it produces output, and tests the
 * spare bits while decoding the last group.
 */
#include "vexmora/base/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace vexmora {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet; "=" is also -1, so the decoder
// has to treat it separately.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const unsigned char> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second with four zero bits at its end: 0x41 gives 16 and 16,
    // so "QQ==".
    uint32_t v = uint32_t{in[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode_checked(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (kTable[b] >= 0 || b == '=') continue;
    if (b >= 0x21 && b < 0x7f)
      return fail(fmt::format("invalid symbol '{}' at offset {}", text[i], i));
    return fail(fmt::format("invalid byte 0x{:02x} at offset {}", b, i));
  }
  // Empty text passes this and the later checks and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return fail(
        fmt::format("invalid length {} (not a multiple of 4; padding missing?)", text.size()));
  }
  // "=" only as the last one or two symbols.
  const std::size_t pad_at = text.find('=');
  const std::size_t pad = pad_at == std::string_view::npos ? 0 : text.size() - pad_at;
  // Both tests are needed: "Q=QQ" has three symbols from the first "=" on, while "QQ=Q" has only
  // two but a letter after it.
  if (pad > 2 || (pad != 0 && text.find_first_not_of('=', pad_at) != std::string_view::npos)) {
    return fail(fmt::format("invalid padding at offset {}", pad_at));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group can be short: "QQ==" has two data symbols and yields one byte.
    const std::size_t symbols = i + 4 == text.size() ? 4 - pad : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits; its table value of -1 would set every bit of n. "QR==" gives
      // n = 0x411000, whose low 16 bits are not zero, so it is refused below.
      const int v = k < symbols ? kTable[static_cast<unsigned char>(text[i + k])] : 0;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    if (symbols > 2) out += static_cast<char>((n >> 8) & 0xff);
    if (symbols > 3) out += static_cast<char>(n & 0xff);
    // Canonical form: the spare bits of the last symbol are zero.
    if ((symbols == 2 && (n & 0xffff) != 0) || (symbols == 3 && (n & 0xff) != 0)) {
      return fail("non-canonical encoding (the last symbol has bits set past the data)");
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace vexmora
