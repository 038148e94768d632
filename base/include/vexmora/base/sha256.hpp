#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 (OpenSSL's SHA-256 block code, which uses the CPU's SHA instructions);
// move-only. A finished context is spent. Its state can be saved and taken up again later, also
// by another process, so a hash over a long file need not read the part it already covered.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::span<const char> bytes);
  Sha256Digest finish();
  // 64 lower-case hex digits.
  std::string finish_hex();

  // Bytes fed so far.
  std::uint64_t length() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vexmora
