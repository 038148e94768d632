/*
 * Finds where the FAT boot partition sits in the leading bytes of a disk image and reports its
 * byte offset and size. The MBR is parsed first, with extended partitions followed through their
 * linked boot records; a protective entry then switches the search to the GPT, whose header and
 * entry array must pass their CRC32 before any entry is used. Every reader works on a borrowed
 * span and checks ranges before touching bytes, so a truncated image gives an error. GUIDs are
 * held in on-disk byte order and converted only when parsed or printed.
 */
#include "vexmora/flasher-core/partition.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vexmora/base/bytes.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

namespace {


// An entry of one of these types holds no data partition itself; its start sector opens a chain of
// further tables.
bool is_extended(std::uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85 || type == 0xC5 || type == 0xD5;
}

// Four 16-byte entries from here end at 446 + 64 = 510, just where the two signature bytes begin.
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kMaxLogical = 1024;

// The sector at lba, or an error when it lies beyond the given bytes.
Result<std::span<const std::uint8_t>> sector_at(std::span<const std::uint8_t> disk,
                                                std::uint64_t lba, std::uint32_t sector_size,
                                                std::string_view what) {
  // The division comes first so that a huge lba cannot overflow the multiplication after it. With
  // 1024 bytes and 512-byte sectors, sector 1 passes (2 * 512 = 1024), while sector 2 gets past
  // the first test and fails the second (1536 > 1024).
  if (lba > disk.size() / sector_size || (lba + 1) * sector_size > disk.size()) {
    return fail(
        fmt::format("{} at sector {} lies beyond the first {} bytes", what, lba, disk.size()));
  }
  return disk.subspan(lba * sector_size, sector_size);
}

// Serves both the MBR and extended boot records, which share this layout; what only names the
// table in errors. The sector must hold at least 512 bytes, which read_mbr ensures before any
// call.
Result<std::array<MbrEntry, 4>> read_table(std::span<const std::uint8_t> sector,
                                           std::string_view what) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    return fail(fmt::format("invalid {} signature", what));
  }
  std::array<MbrEntry, 4> entries;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = sector.data() + kTableOffset + 16 * i;
    if (e[0] != 0x00 && e[0] != 0x80) {
      return fail(fmt::format("invalid boot flag 0x{:02x} in {} entry {}", e[0], what, i + 1));
    }
    entries[i] = MbrEntry{e[0], e[4], le32(e + 8), le32(e + 12)};
  }
  return entries;
}

// Walks the linked boot records and appends each logical partition to mbr with an absolute start.
// Entry 0 is relative to the record holding it, entry 1 to the start of the whole extended
// partition. With extended_start 2048, an entry 0 at 63 gives sector 2111; an entry 1 at 10000
// leads to the record at 12048, whose own entry 0 at 63 gives 12111.
Status follow_chain(std::span<const std::uint8_t> disk, std::uint32_t sector_size,
                    std::uint32_t extended_start, Mbr& mbr) {
  std::set<std::uint64_t> seen;
  std::uint64_t ebr = extended_start;
  while (true) {
    // A link back to a visited record would otherwise repeat forever; the logical limit alone
    // would not stop a loop of records with an empty entry 0.
    if (!seen.insert(ebr).second) {
      return fail(fmt::format("extended partition chain loops at sector {}", ebr));
    }
    if (mbr.logical.size() >= kMaxLogical) return fail("too many logical partitions");
    auto sector = sector_at(disk, ebr, sector_size, "extended boot record");
    if (!sector) return fail(sector.error());
    auto table = read_table(*sector, "extended boot record");
    if (!table) return fail(table.error());
    const MbrEntry& logical = (*table)[0];
    if (!logical.empty()) {
      MbrEntry e = logical;
      // Summed in 64 bits so that an overflow is seen before the value is narrowed to the entry's
      // 32-bit field.
      std::uint64_t first = ebr + logical.first_sector;
      if (first > UINT32_MAX) return fail("logical partition starts past the MBR's range");
      e.first_sector = static_cast<std::uint32_t>(first);
      mbr.logical.push_back(e);
    }
    const MbrEntry& next = (*table)[1];
    if (next.empty()) return {};
    ebr = static_cast<std::uint64_t>(extended_start) + next.first_sector;
  }
}

}  // namespace

Result<Mbr> read_mbr(std::span<const std::uint8_t> disk, std::uint32_t sector_size) {
  if (sector_size < 512 || disk.size() < sector_size) return fail("the MBR is incomplete");
  auto table = read_table(disk.first(sector_size), "MBR");
  if (!table) return fail(table.error());
  Mbr mbr;
  mbr.primary = *table;
  for (const MbrEntry& e : mbr.primary) {
    if (is_extended(e.type)) {
      if (auto s = follow_chain(disk, sector_size, e.first_sector, mbr); !s) return fail(s.error());
    }
  }
  return mbr;
}

// The reflected CRC-32 that GPT uses, one table lookup per byte. The text "123456789" gives
// 0xCBF43926 and empty input gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {
// Byte order of the canonical text's 16 bytes on disk.
constexpr std::array<int, 16> kDiskOrder{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

// Accepts exactly the 36-character dashed form. The first three groups are stored byte-reversed,
// so a text starting "EBD0A0A2" begins A2 A0 D0 EB in bytes.
std::optional<Guid> Guid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> canonical{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a dash and i + 1 stays
    // within the 36 characters.
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    canonical[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[kDiskOrder[i]] = canonical[i];
  return g;
}

std::string Guid::to_string() const {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", bytes[kDiskOrder[i]]);
  }
  return out;
}

bool Guid::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Expects the header in sector 1 and checks signature, revision, size and checksum before trusting
// any field, then does the same for the entry array.
Result<Gpt> read_gpt(std::span<const std::uint8_t> disk, std::uint32_t sector_size) {
  if (sector_size < 512) return fail("invalid sector size");
  auto header_sector = sector_at(disk, 1, sector_size, "GPT header");
  if (!header_sector) return fail(header_sector.error());
  const std::uint8_t* h = header_sector->data();
  if (std::string_view(reinterpret_cast<const char*>(h), 8) != "EFI PART") {
    return fail("invalid GPT signature");
  }
  std::uint32_t revision = le32(h + 8);
  if (revision != 0x00010000)
    return fail(fmt::format("unsupported GPT revision 0x{:08x}", revision));
  std::uint32_t header_size = le32(h + 12);
  // The lower bound covers every field read below, the last ending at offset 92; the upper one
  // keeps the copy inside the sector.
  if (header_size < 92 || header_size > sector_size) {
    return fail(fmt::format("invalid GPT header size {}", header_size));
  }
  std::vector<std::uint8_t> header(h, h + header_size);
  // The header checksum is defined with its own field counted as zero, hence the patched copy.
  std::fill_n(header.begin() + 16, 4, 0);
  if (crc32(header) != le32(h + 16)) return fail("GPT header CRC32 mismatch");

  Gpt gpt;
  gpt.first_usable_lba = le64(h + 40);
  gpt.last_usable_lba = le64(h + 48);
  std::copy_n(h + 56, 16, gpt.disk_guid.bytes.begin());
  std::uint64_t entries_lba = le64(h + 72);
  std::uint32_t count = le32(h + 80);
  std::uint32_t entry_size = le32(h + 84);
  // The 128-byte minimum keeps the name, 36 units from offset 56, inside its entry.
  if (entry_size < 128 || entry_size % 8 != 0 || entry_size > 4096) {
    return fail(fmt::format("invalid GPT partition entry size {}", entry_size));
  }
  std::uint64_t array_bytes = static_cast<std::uint64_t>(count) * entry_size;
  // Bounding entries_lba first keeps the product from overflowing and the subtraction from
  // wrapping below zero.
  if (entries_lba > disk.size() / sector_size ||
      array_bytes > disk.size() - entries_lba * sector_size) {
    return fail(fmt::format("GPT partition entry array at sector {} lies beyond the first {} bytes",
                            entries_lba, disk.size()));
  }
  auto array = disk.subspan(entries_lba * sector_size, array_bytes);
  if (crc32(array) != le32(h + 88)) return fail("GPT partition entry array CRC32 mismatch");

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = array.data() + static_cast<std::size_t>(i) * entry_size;
    GptEntry entry;
    std::copy_n(e, 16, entry.type.bytes.begin());
    // Unused slots are skipped, so index, not the position in entries, tells the slot number.
    if (entry.type.is_zero()) continue;
    entry.index = i;
    std::copy_n(e + 16, 16, entry.unique.bytes.begin());
    entry.first_lba = le64(e + 32);
    entry.last_lba = le64(e + 40);
    entry.attributes = le64(e + 48);
    for (int k = 0; k < 36; ++k) {
      std::uint32_t c = le16(e + 56 + 2 * k);
      if (c == 0) break;
      // Names are UCS-2; anything outside ASCII is kept as UTF-8 of the code unit.
      if (c < 0x80) {
        entry.name += static_cast<char>(c);
      } else if (c < 0x800) {
        // For example, 0xE9 becomes the bytes C3 A9.
        entry.name += static_cast<char>(0xC0 | c >> 6);
        entry.name += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        entry.name += static_cast<char>(0xE0 | c >> 12);
        entry.name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        entry.name += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    gpt.entries.push_back(std::move(entry));
  }
  return gpt;
}

// block0 must reach past every table consulted: with 128 entries of 128 bytes starting at sector
// 2, that is 1024 + 16384 = 17408 bytes.
Result<PartitionLocation> find_boot_partition(std::span<const std::uint8_t> block0) {
  constexpr std::uint64_t kSector = 512;
  auto mbr = read_mbr(block0, kSector);
  if (!mbr) return fail("parse MBR: " + mbr.error());

  auto is_protective = [](const MbrEntry& e) { return e.type == 0xEE; };
  // One protective entry settles it: the GPT alone is searched, even if the MBR also lists a FAT
  // partition.
  bool gpt_disk = std::any_of(mbr->primary.begin(), mbr->primary.end(), is_protective) ||
                  std::any_of(mbr->logical.begin(), mbr->logical.end(), is_protective);
  if (gpt_disk) {
    auto gpt = read_gpt(block0, kSector);
    if (!gpt) return fail("parse GPT: " + gpt.error());
    static const std::array<Guid, 3> accepted{*Guid::parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
                                              *Guid::parse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
                                              *Guid::parse("BC13C2FF-59E6-4262-A352-B275FD6F7172")};
    // The first match in table order wins, whichever accepted type it has.
    for (const GptEntry& e : gpt->entries) {
      if (std::find(accepted.begin(), accepted.end(), e.type) == accepted.end()) continue;
      // The upper limit keeps both byte products below within 64 bits.
      if (e.last_lba < e.first_lba || e.last_lba >= UINT64_MAX / kSector) {
        return fail("parse GPT: partition entry " + std::to_string(e.index + 1) +
                    " ends before it starts");
      }
      // last_lba is inclusive, hence the + 1: sectors 2048 to 1050623 give offset 1048576 and size
      // 536870912.
      return PartitionLocation{e.first_lba * kSector, (e.last_lba - e.first_lba + 1) * kSector};
    }
    return fail("no FAT boot partition found in image GPT");
  }

  auto is_fat = [](const MbrEntry& e) {
    switch (e.type) {
      case 0x01:
      case 0x04:
      case 0x06:
      case 0x0B:
      case 0x0C:
      case 0x0E:
        return true;
      default:
        return false;
    }
  };
  // Primary partitions take precedence over logical ones. kSector is 64-bit, so the 32-bit sector
  // fields are widened before multiplying.
  for (const MbrEntry& e : mbr->primary) {
    if (is_fat(e)) return PartitionLocation{e.first_sector * kSector, e.sector_count * kSector};
  }
  for (const MbrEntry& e : mbr->logical) {
    if (is_fat(e)) return PartitionLocation{e.first_sector * kSector, e.sector_count * kSector};
  }
  return fail("no FAT boot partition found in image MBR");
}

}  // namespace vexmora
