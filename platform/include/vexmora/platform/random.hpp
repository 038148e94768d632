#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vexmora {

// Bytes from the kernel's cryptographic generator.
void fill_random(std::span<unsigned char> out);

// n random bytes as 2n lower-case hex digits, high nibble first.
std::string random_hex(std::size_t n);

}  // namespace vexmora
