#pragma once

// What only partition.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/flasher-core/partition.hpp"

namespace vexmora {

std::uint32_t crc32(std::span<const std::uint8_t> data);

// The FAT boot partition of an image from its first bytes (512-byte sectors): the first FAT-typed
// GPT entry on a GPT disk, else the first FAT-typed primary MBR entry, else the first logical one.
[[nodiscard]] Result<PartitionLocation> find_boot_partition(std::span<const std::uint8_t> block0);

// The primary header at LBA 1 and its entry array: signature, revision 1.0, header size, and both
// CRC-32s are checked.
[[nodiscard]] Result<Gpt> read_gpt(std::span<const std::uint8_t> disk,
                                   std::uint32_t sector_size = 512);

// Checks the 0x55 0xAA signature and the boot flags, and follows extended partitions
// (0x05, 0x0F, 0x85, 0xC5, 0xD5) through their chains of extended boot records.
[[nodiscard]] Result<Mbr> read_mbr(std::span<const std::uint8_t> disk,
                                   std::uint32_t sector_size = 512);

}  // namespace vexmora
