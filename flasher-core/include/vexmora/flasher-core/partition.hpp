#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Readers of partition tables held in memory (the image's first mebibyte). They never read past
// the given bytes: a table that lies beyond them is an error.

struct MbrEntry {
  std::uint8_t boot_flag = 0;
  std::uint8_t type = 0;
  std::uint32_t first_sector = 0;  // absolute, for logical entries too
  std::uint32_t sector_count = 0;
  bool empty() const { return type == 0; }
};

struct Mbr {
  std::array<MbrEntry, 4> primary;  // as stored, empty slots included
  std::vector<MbrEntry> logical;    // in chain order
};

// Checks the 0x55 0xAA signature and the boot flags, and follows extended partitions
// (0x05, 0x0F, 0x85, 0xC5, 0xD5) through their chains of extended boot records.
Result<Mbr> read_mbr(std::span<const std::uint8_t> disk, std::uint32_t sector_size = 512);

struct Guid {
  std::array<std::uint8_t, 16> bytes{};  // as stored on disk (first three fields little-endian)
  static std::optional<Guid> parse(std::string_view text);  // "EBD0A0A2-B9E5-..."
  std::string to_string() const;                            // upper-case canonical form
  bool is_zero() const;
  friend bool operator==(const Guid&, const Guid&) = default;
};

struct GptEntry {
  std::uint32_t index = 0;  // slot in the entry array
  Guid type;
  Guid unique;
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::uint64_t attributes = 0;
  std::string name;  // UTF-8
};

struct Gpt {
  Guid disk_guid;
  std::uint64_t first_usable_lba = 0;
  std::uint64_t last_usable_lba = 0;
  std::vector<GptEntry> entries;  // used slots only, in table order
};

// The primary header at LBA 1 and its entry array: signature, revision 1.0, header size, and both
// CRC-32s are checked.
Result<Gpt> read_gpt(std::span<const std::uint8_t> disk, std::uint32_t sector_size = 512);

std::uint32_t crc32(std::span<const std::uint8_t> data);

struct PartitionLocation {
  std::uint64_t offset = 0;  // bytes from the start of the device
  std::uint64_t length = 0;
};

// The FAT boot partition of an image from its first bytes (512-byte sectors): the first FAT-typed
// GPT entry on a GPT disk, else the first FAT-typed primary MBR entry, else the first logical one.
Result<PartitionLocation> find_boot_partition(std::span<const std::uint8_t> block0);

}  // namespace vexmora
