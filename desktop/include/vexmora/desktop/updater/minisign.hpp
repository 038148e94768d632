#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"

namespace vexmora::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the Ed25519 signature covers the BLAKE2b-512 digest of the file; "Ed": the file itself.
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  // Covers `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the little-endian number in 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// A public key file's text ("untrusted comment: ..." and the key line), that text in Base64 as a
// whole, or the key line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// A signature file's text (four lines), or that text in Base64 as a whole.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature of the data and the signature of the trusted comment.
[[nodiscard]] Status verify(const PublicKey& key, const Signature& sig,
                            std::span<const std::uint8_t> data);

// The same for a file's content, read from its start; the open descriptor is not closed.
[[nodiscard]] Status verify_fd(const PublicKey& key, const Signature& sig, int fd);

}  // namespace vexmora::minisign
