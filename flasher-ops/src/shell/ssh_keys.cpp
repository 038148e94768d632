/*
 * Finds the public keys in the home folder's .ssh, reads one public key file by path, and splits a
 * key line into type, comment and SHA-256 fingerprint. The two readers share slurp, the UTF-8
 * check and the trimming, but treat trouble differently: detect_ssh_keys skips what it cannot use
 * and may return an empty list, while read_public_key returns a failure with a text. Neither looks
 * at the structure of a key; identify_public_key does that on text handed to it.
 */
#include "vexmora/flasher-ops/shell/ssh_keys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

std::optional<std::filesystem::path> home_folder() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(var)) return std::filesystem::path(v);
  }
  return std::nullopt;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> slurp(const std::filesystem::path& p, int* error = nullptr) {
  // Cleared first so that a code left over from an earlier call is not reported; a read that fails
  // without setting errno becomes EIO.
  errno = 0;
  auto text = read_file_text(p);
  if (!text) {
    if (error) *error = errno ? errno : EIO;
    return std::nullopt;
  }
  return std::move(*text);
}

// Only the text after the last dot counts, and case matters: "id.pub" passes, "id.pub.bak" and
// "id.PUB" do not.
bool has_pub_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".pub" alone has no extension
  return name.compare(dot + 1, std::string::npos, "pub") == 0;
}

}  // namespace

std::vector<DetectedKey> detect_ssh_keys() {
  std::vector<DetectedKey> keys;
  auto home = home_folder();
  if (!home) return keys;
  std::error_code ec;
  // With the error_code form a missing or unreadable folder gives an empty list instead of an
  // exception.
  std::filesystem::directory_iterator it(*home / ".ssh", ec);
  if (ec) return keys;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!has_pub_extension(name)) continue;
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    auto text = slurp(entry.path());
    if (!text || !is_valid_utf8(*text)) continue;
    auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) continue;
    keys.push_back({utf8_lossy(name), std::string(trimmed)});
  }
  // Directory iteration has no defined order, so sorting by label keeps the list the same from
  // call to call.
  std::sort(keys.begin(), keys.end(),
            [](const DetectedKey& a, const DetectedKey& b) { return a.label < b.label; });
  return keys;
}

Result<std::string> read_public_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return fail("Cannot read key file: " + os_error_text(ec.value()));
  if (std::filesystem::is_directory(status))
    return fail("Cannot read key file: " + os_error_text(EISDIR));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("Cannot read key file: " + os_error_text(ec.value()));
  // Checked before slurp, so an oversized file is not loaded; one of exactly the limit still
  // passes.
  if (size > kMaxPublicKeyFileBytes) return fail("That file is too large to be an SSH public key.");
  int error = 0;
  auto text = slurp(path, &error);
  if (!text) return fail("Cannot read key file: " + os_error_text(error));
  if (!is_valid_utf8(*text))
    return fail("Cannot read key file: stream did not contain valid UTF-8");
  return std::string(trim_unicode_whitespace(*text));
}

std::optional<PublicKeyInfo> identify_public_key(std::string_view key) {
  auto words = split_unicode_whitespace(key);
  if (words.size() < 2) return std::nullopt;
  auto data = base64_decode(words[1]);
  if (!data || data->empty()) return std::nullopt;
  auto digest = sha256(*data);
  // SHA-256 gives 32 bytes, which encode to 44 characters ending in one '='; OpenSSH shows
  // fingerprints without that padding, leaving 43.
  std::string fp = base64_encode(std::span<const unsigned char>(digest.data(), digest.size()));
  while (!fp.empty() && fp.back() == '=') fp.pop_back();
  std::string comment;
  for (std::size_t i = 2; i < words.size(); ++i) {
    // The comment is rebuilt from its words, so a run of whitespace inside it becomes a single
    // space.
    if (i > 2) comment += ' ';
    comment += words[i];
  }
  return PublicKeyInfo{std::string(words[0]), std::move(comment), "SHA256:" + fp};
}

std::string write_detected_keys(const std::vector<DetectedKey>& keys) {
  return json::write(keys);
}

std::string write_public_key_info(const std::optional<PublicKeyInfo>& info) {
  return json::write(info);
}

}  // namespace vexmora
