/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium.
 * Parsing unwraps the text, splits it into lines and cuts the decoded bytes into fixed fields;
 * verifying compares the key ids, then checks the signature over the file or its hash, then the
 * second signature over the trusted comment. A Signature that was merely parsed proves nothing:
 * its comment counts only once verify or verify_fd has succeeded with the same key.
 */
#include "vexmora/desktop/updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 1 when the library was already started, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim(line, kLineWhitespace));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies N bytes without looking at the length, so callers pass pieces of a line whose exact
  // size decode_line has checked.
  std::memcpy(out.data(), bytes.data(), N);
}

// Outer Base64 around a whole file's text, else the text itself.
std::string unwrap(std::string_view text) {
  text = trim(text, kLineWhitespace);
  if (text.starts_with(kUntrusted)) return std::string(text);
  if (auto decoded = base64_decode(text)) return *decoded;
  return std::string(text);
}

Result<PublicKey> key_from_line(std::string_view line) {
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  auto bytes = decode_line(line, 42);
  if (!bytes) return fail("the key line is not 42 bytes of Base64");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("the key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// The id only says which key was meant and proves nothing. Compared first, it lets a wrong key be
// reported as such instead of as a file that does not match.
Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.key_id == sig.key_id) return {};
  return fail(fmt::format("it was made with key {}, but the trusted key is {}",
                          key_id_text(sig.key_id), key_id_text(key.key_id)));
}

Status check_signatures(const PublicKey& key, const Signature& sig,
                        std::span<const std::uint8_t> signed_bytes) {
  if (!sodium_ready()) return fail("the cryptography library could not start");
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0) {
    return fail("it does not match the file");
  }
  // The second signature covers the 64 bytes of the first followed by the trusted comment, which
  // ties the comment to this one file signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("its trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  // The id is stored with its lowest byte first, so it is read from the back: bytes 01 02 03 04 05
  // 06 07 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:016X}", n);  // all 16 digits, leading zeros too, as minisign prints it
}

Result<PublicKey> parse_public_key(std::string_view text) {
  // Three forms are accepted: the bare key line, the two-line key file, and that file wrapped in
  // Base64 again. Decoding to exactly 42 bytes marks the bare line; the rest goes through unwrap.
  auto whole = base64_decode(trim(text, kLineWhitespace));
  if (whole && whole->size() == 42) return key_from_line(trim(text, kLineWhitespace));
  std::string file = unwrap(text);
  auto lines = split_lines(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("not a minisign public key (a comment line and a key line)");
  }
  return key_from_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  std::string file = unwrap(text);
  auto lines = split_lines(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted)) {
    return fail("it is not a minisign signature (four lines, the first an untrusted comment)");
  }
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto sig_bytes = decode_line(lines[1], 74);
  if (!sig_bytes) return fail("its signature line is not 74 bytes of Base64");
  Signature sig;
  std::string_view alg = std::string_view(*sig_bytes).substr(0, 2);
  // Only the case of the second letter differs: "ED" signs a BLAKE2b hash of the file, "Ed" the
  // file's own bytes.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return fail("it uses an unknown signature algorithm");
  }
  copy_into(sig.key_id, std::string_view(*sig_bytes).substr(2, 8));
  copy_into(sig.signature, std::string_view(*sig_bytes).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return fail("its third line is not a trusted comment");
  // Kept byte for byte after the prefix, since these bytes are part of what the second signature
  // covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64);
  if (!global) return fail("its trusted comment signature is not 64 bytes of Base64");
  copy_into(sig.global_signature, *global);
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  if (!sig.prehashed) return check_signatures(key, sig, data);
  if (!sodium_ready()) return fail("the cryptography library could not start");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check_signatures(key, sig, digest);
}

Status verify_fd(const PublicKey& key, const Signature& sig, int fd) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  if (!sodium_ready()) return fail("the cryptography library could not start");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;  // the legacy form signs the file itself
  std::vector<std::uint8_t> buf(1 << 20);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so a file just
    // written through the same descriptor is read from its start without a seek.
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("reading the file failed: " + last_os_error());
    }
    if (n == 0) break;
    offset += n;
    if (sig.prehashed) {
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    } else {
      whole.insert(whole.end(), buf.begin(), buf.begin() + n);
    }
  }
  if (!sig.prehashed) return check_signatures(key, sig, whole);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signatures(key, sig, digest);
}

}  // namespace vexmora::minisign
