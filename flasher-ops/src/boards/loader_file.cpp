/*
 * Splits a Rockchip loader file into the entries that are sent to the board, each with its request
 * code, data and delay. Two tables named in the header are walked in turn, and one bad entry
 * rejects the whole file.
 */
#include "vexmora/flasher-ops/boards/loader_file.hpp"

#include <cstring>

#include "vexmora/base/bytes.hpp"

namespace vexmora {
namespace {

constexpr std::size_t kHeaderSize = 102;
// Bytes read from each record: the last field starts at 53 and is 4 long, so 57.
constexpr std::size_t kRecordRead = 57;

}  // namespace

Result<std::vector<LoaderFileEntry>> parse_loader_file(std::span<const std::uint8_t> file) {
  if (file.size() < kHeaderSize) return fail("The USB loader is too short");
  if (std::memcmp(file.data(), "BOOT", 4) != 0 && std::memcmp(file.data(), "LDR ", 4) != 0) {
    return fail("The USB loader is not a Rockchip boot file");
  }
  struct Table {
    std::uint16_t code;
    std::size_t count, offset, record_size;
  };
  const Table tables[] = {{0x471, file[25], le32(&file[26]), file[30]},
                          {0x472, file[31], le32(&file[32]), file[36]}};
  const std::uint64_t length = file.size();
  std::vector<LoaderFileEntry> entries;
  for (const auto& table : tables) {
    for (std::size_t i = 0; i < table.count; ++i) {
      // Computed in 64 bits so that 32-bit offsets from the file cannot wrap past the check. With
      // offset 102 and record size 57, entry 1 starts at 159 and needs a file of at least 216
      // bytes.
      std::uint64_t record = std::uint64_t{table.offset} + std::uint64_t{i} * table.record_size;
      if (record + kRecordRead > length) return fail("The USB loader has a truncated entry");
      const std::uint8_t* r = &file[record];
      std::uint64_t data_offset = le32(r + 45);
      std::uint64_t data_size = le32(r + 49);
      if (data_offset + data_size > length) return fail("The USB loader has truncated data");
      auto begin = file.begin() + static_cast<std::ptrdiff_t>(data_offset);
      entries.push_back(LoaderFileEntry{
          .code = table.code,
          .data = std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(data_size)),
          .delay_ms = le32(r + 53)});
    }
  }
  return entries;
}

}  // namespace vexmora
