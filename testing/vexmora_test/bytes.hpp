#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexmora::test::byte_data {

// Deterministic filler that differs from offset to offset (xorshift from the seed).
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace vexmora::test::byte_data
