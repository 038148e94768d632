/*
 * Picks a package suite from an image's file name and finds the newest usable vexmorad package in
 * the text of a package index. find_vexmorad_package cuts the index into stanzas at blank lines,
 * parse_packages_stanza accepts or drops each one using stanza_field, and the highest version is
 * kept. A stanza with a missing or malformed field is dropped silently, so one bad entry does not
 * spoil the rest.
 */
#pragma once

// Stand-ins for the card writer's package rules until they are on main; the names and shapes are
// the card writer's, so switching is an include and a namespace.

#include <openssl/evp.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/semver.hpp"

namespace vexmora::pending {

struct VexmoradPackage {
  SemVer version;
  std::string version_text;
  std::string sha256;
  std::string filename;
};

// For "vexmora-os-v0.5.0.img.xz" the stem is "vexmora-os-v0.5.0", the version "0.5.0" and the
// suite "stable"; a first pre-release part of "dev" gives "development". Names without a version,
// or with one below 0.4.0-beta.4, give nothing.
inline std::optional<std::string> vexmorad_suite_for_image(std::string_view image_path) {
  auto slash = image_path.find_last_of("/\\");
  std::string_view name =
      slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  std::string_view stem = name.substr(0, name.find(".img"));
  std::string_view version;
  if (auto v = stem.rfind("-v"); v != std::string_view::npos) {
    version = stem.substr(v + 2);
  } else if (!stem.empty() && stem.front() == 'v') {
    version = stem.substr(1);
  } else {
    return std::nullopt;
  }
  auto parsed = SemVer::parse(version);
  auto min = SemVer::parse("0.4.0-beta.4");
  if (!parsed || *parsed < *min) return std::nullopt;
  if (parsed->pre.empty()) return "stable";
  if (parsed->pre.front() == "stage") return "staging";
  if (parsed->pre.front() == "dev") return "development";
  return "testing";
}

inline std::optional<std::string> stanza_field(std::span<const std::string_view> lines,
                                               std::string_view name) {
  for (auto line : lines) {
    // A line that starts with a blank continues the field above it, so a colon inside it must not
    // be read as a field name.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    auto v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

inline std::optional<VexmoradPackage> parse_packages_stanza(
    std::span<const std::string_view> lines) {
  if (stanza_field(lines, "Package") != "vexmorad") return std::nullopt;
  if (stanza_field(lines, "Architecture") != "arm64") return std::nullopt;
  auto version = stanza_field(lines, "Version");
  if (!version) return std::nullopt;
  // Debian versions mark a pre-release with '~' where SemVer needs '-': "0.5.0~beta.1" becomes
  // "0.5.0-beta.1". The changed text is what ends up in version_text, and vexmorad_version_label
  // looks for that '-'.
  for (char& c : *version)
    if (c == '~') c = '-';
  auto parsed = SemVer::parse(*version);
  if (!parsed) return std::nullopt;
  auto sha = stanza_field(lines, "SHA256");
  if (!sha || sha->size() != 64) return std::nullopt;
  // Lowercased to the same form that sha256_hex produces; any character that is not a hex digit
  // drops the stanza.
  for (char& c : *sha) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto file = stanza_field(lines, "Filename");
  // The name must be relative and free of "..", so that it cannot point outside the folder it is
  // joined to.
  if (!file || file->empty() || file->front() == '/' || file->find("..") != std::string::npos)
    return std::nullopt;
  return VexmoradPackage{*parsed, *version, *sha, *file};
}

inline std::optional<VexmoradPackage> find_vexmorad_package(std::string_view index) {
  std::optional<VexmoradPackage> best;
  std::vector<std::string_view> lines;
  auto flush = [&] {
    if (auto p = parse_packages_stanza(lines)) {
      // On equal versions the later stanza wins, because a comparison result of 0 also replaces
      // best.
      if (!best || compare_with_build(best->version, p->version) <= 0) best = std::move(p);
    }
    lines.clear();
  };
  while (!index.empty()) {
    auto nl = index.find('\n');
    std::string_view line = index.substr(0, nl);
    index = nl == std::string_view::npos ? std::string_view{} : index.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // Several blank lines in a row flush an empty stanza, which has no Package field and is
      // dropped.
      flush();
    } else {
      lines.push_back(line);
    }
  }
  // The last stanza may end with the text instead of a blank line; without this flush it would be
  // lost.
  flush();
  return best;
}

inline std::string vexmorad_version_label(std::string_view version_text) {
  std::string label(version_text);
  if (label.find('-') != std::string::npos) label += " (beta)";
  return label;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vexmora::pending
