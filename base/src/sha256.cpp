#include "vexmora/base/sha256.hpp"

// The low-level SHA256_CTX is deprecated in OpenSSL 3 but kept, with the same block code as the
// EVP digest. It is used because its state can be read (the byte count); EVP's cannot.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

struct Sha256::Ctx {
  SHA256_CTX sha;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (SHA256_Init(&ctx_->sha) != 1) panic("SHA-256 context could not be set up");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(&ctx_->sha, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const char> bytes) {
  if (!bytes.empty()) SHA256_Update(&ctx_->sha, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx_->sha);
  return out;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::uint64_t Sha256::length() const {
  // OpenSSL counts bits, in two 32-bit halves.
  return (std::uint64_t{ctx_->sha.Nh} << 32 | ctx_->sha.Nl) / 8;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 sha;
  sha.update(std::span<const char>(bytes.data(), bytes.size()));
  return sha.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(std::span<const char>(bytes.data(), bytes.size()));
  return sha.finish_hex();
}

}  // namespace vexmora
