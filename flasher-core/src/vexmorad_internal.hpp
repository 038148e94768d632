#pragma once

// What only vexmorad.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/flasher-core/vexmorad.hpp"

namespace vexmora {

// Puts the downloaded package and its ".sha256" file into the boot partition located from
// block0, through a block cache that is written back in one ascending pass and one sync. A
// package that cannot be added for a reason of its own (unreadable, wrong checksum, no boot
// partition, no room, FAT trouble) is "skipped" and the card is left exactly as it was; only a
// failure to learn the card's size or to write the cache back fails.
[[nodiscard]] Result<VexmoradOutcome> install_vexmorad(CardDevice& device,
                                                       std::span<const std::uint8_t> block0,
                                                       const VexmoradUpdate& update);

// An arm64 "vexmorad" stanza with a parsable Version, a 64-digit SHA256 and a safe Filename;
// none otherwise. Continuation lines are ignored; the first line of a field wins.
std::optional<VexmoradPackage> parse_packages_stanza(std::span<const std::string_view> lines);

}  // namespace vexmora
