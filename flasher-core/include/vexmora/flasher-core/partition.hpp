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

struct PartitionLocation {
  std::uint64_t offset = 0;  // bytes from the start of the device
  std::uint64_t length = 0;
};

}  // namespace vexmora
