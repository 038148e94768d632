#pragma once

// What only boot_partition.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "first_boot_internal.hpp"
#include "vexmora/flasher-core/boot_partition.hpp"

namespace vexmora {

// Appends the addition to cmdline.txt (made when missing) after dropping the file's trailing
// line ends; nothing happens when the file already holds the addition's arguments, so a second
// customisation does not repeat them.
[[nodiscard]] Status append_cmdline(fat::FileSystem& root, std::string_view addition);

// Writes the first-boot files (and the kernel command-line addition of the first-run style) and
// the extra boot files into the FAT boot partition that block0 describes, directly on the
// device, then syncs it. When the configuration yields no file at all the device is not
// touched. Failures read "<step>: <cause>" or come unchanged from the partition finder.
[[nodiscard]] Status customize_boot_partition(
    CardDevice& device, std::span<const std::uint8_t> block0, const ProvisionConfig& config,
    const PasswordHasher& hash_password = hash_device_password);

// Creates or opens file.path, empties it, writes the contents whole and closes it.
[[nodiscard]] Status write_boot_file(fat::FileSystem& root, const BootFile& file);

}  // namespace vexmora
