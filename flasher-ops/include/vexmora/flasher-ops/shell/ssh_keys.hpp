#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {

// A public-key file found in the user's .ssh folder.
struct DetectedKey {
  std::string label;     // the file name
  std::string contents;  // the file's text, trimmed; never empty
  bool operator==(const DetectedKey&) const = default;

  static void describe(json::Fields<DetectedKey>& f) {
    f.name("DetectedKey");
    f("label", &DetectedKey::label);
    f("contents", &DetectedKey::contents);
  }
};

// What a public-key text says about itself.
struct PublicKeyInfo {
  std::string algorithm;
  std::string comment;
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the key data's digest
  bool operator==(const PublicKeyInfo&) const = default;

  static void describe(json::Fields<PublicKeyInfo>& f) {
    f.name("PublicKeyInfo");
    f("algorithm", &PublicKeyInfo::algorithm);
    f("comment", &PublicKeyInfo::comment);
    f("fingerprint", &PublicKeyInfo::fingerprint);
  }
};

inline constexpr std::uintmax_t kMaxPublicKeyFileBytes = 65'536;

// The "*.pub" files of $HOME/.ssh (else $USERPROFILE/.ssh), sorted by name; never fails.
std::vector<DetectedKey> detect_ssh_keys();

// The trimmed text of a key file the user picked.
[[nodiscard]] Result<std::string> read_public_key(const std::filesystem::path& path);

// Nothing when the text is not "<algorithm> <base64 key data> [comment...]".
std::optional<PublicKeyInfo> identify_public_key(std::string_view key);

// The command results, compact: an array of {"label","contents"}; {"algorithm","comment",
// "fingerprint"} or null.
std::string write_detected_keys(const std::vector<DetectedKey>& keys);
std::string write_public_key_info(const std::optional<PublicKeyInfo>& info);

}  // namespace vexmora
