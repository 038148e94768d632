#include "vexmora/base/sha256.hpp"

#include <cstring>

// The low-level SHA256_CTX is deprecated in OpenSSL 3 but kept, with the same block code as the
// EVP digest. It is used because its state can be read and set; EVP's cannot.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;
constexpr std::size_t kSavedHead = 8 + 8 * 4;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

}  // namespace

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

std::vector<std::uint8_t> Sha256::save() const {
  const SHA256_CTX& c = ctx_->sha;
  std::vector<std::uint8_t> out;
  out.reserve(kSavedHead + c.num);
  put_be(out, length(), 8);
  for (auto word : c.h) put_be(out, word, 4);
  const auto* pending = reinterpret_cast<const std::uint8_t*>(c.data);
  out.insert(out.end(), pending, pending + c.num);
  return out;
}

std::optional<Sha256> Sha256::resume(std::span<const std::uint8_t> saved) {
  if (saved.size() < kSavedHead) return std::nullopt;
  const std::uint64_t length = get_be(saved.data(), 8);
  // The bit count must fit OpenSSL's 64 bits, and the bytes of the open block must all be there.
  if (length >> 61 != 0 || saved.size() != kSavedHead + length % kBlock) return std::nullopt;
  Sha256 out;
  SHA256_CTX& c = out.ctx_->sha;
  for (std::size_t i = 0; i < 8; ++i)
    c.h[i] = static_cast<SHA_LONG>(get_be(saved.data() + 8 + 4 * i, 4));
  const std::uint64_t bits = length * 8;
  c.Nl = static_cast<SHA_LONG>(bits);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  c.num = static_cast<unsigned int>(length % kBlock);
  std::memcpy(c.data, saved.data() + kSavedHead, c.num);
  return out;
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
