#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace vexmora::test::byte_data {

// The SHA-256 of the bytes as lowercase hex (the binary links OpenSSL's libcrypto).
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace vexmora::test::byte_data
