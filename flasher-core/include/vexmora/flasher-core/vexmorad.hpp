#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/base/semver.hpp"
#include "vexmora/flasher-core/device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// Images older than this carry the daemon built in.
inline constexpr std::string_view kVexmoradMinImage = "0.4.0-beta.4";

// Where the package lands on the boot partition.
inline constexpr std::string_view kVexmoradFolder = "vexmora-update";
inline constexpr std::string_view kVexmoradDebPath = "vexmora-update/vexmorad.deb";
inline constexpr std::string_view kVexmoradChecksumPath = "vexmora-update/vexmorad.deb.sha256";

// The repository suite ("stable", "staging", "development", "testing") whose package an image
// takes, judged from the version in its file name; none when the image carries the daemon
// itself (too old, or no version in the name).
std::optional<std::string> vexmorad_suite_for_image(std::string_view image_path);

// One qualifying stanza of a suite's Packages index.
struct VexmoradPackage {
  SemVer version;            // from Version with every "~" read as "-"
  std::string version_text;  // version written back, e.g. "1.2.3-beta.1"
  std::string sha256;        // 64 lower-case hex digits
  std::string filename;      // relative to the repository root, never absolute or with ".."
};

// An arm64 "vexmorad" stanza with a parsable Version, a 64-digit SHA256 and a safe Filename;
// none otherwise. Continuation lines are ignored; the first line of a field wins.
std::optional<VexmoradPackage> parse_packages_stanza(std::span<const std::string_view> lines);

// The qualifying stanza with the greatest version (build metadata breaks ties of precedence;
// on a full tie the later stanza wins), or none.
std::optional<VexmoradPackage> find_vexmorad_package(std::string_view index);

// "1.2.3-rc.1" → "1.2.3-rc.1 (beta)"; a version without "-" is shown as it is.
std::string vexmorad_version_label(std::string_view version_text);

// Puts the downloaded package and its ".sha256" file into the boot partition located from
// block0, through a block cache that is written back in one ascending pass and one sync. A
// package that cannot be added for a reason of its own (unreadable, wrong checksum, no boot
// partition, no room, FAT trouble) is "skipped" and the card is left exactly as it was; only a
// failure to learn the card's size or to write the cache back fails.
Result<VexmoradOutcome> install_vexmorad(CardDevice& device, std::span<const std::uint8_t> block0,
                                         const VexmoradUpdate& update);

}  // namespace vexmora
