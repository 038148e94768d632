#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// One payload of a Rockchip boot file, sent to a board in maskrom mode under request index `code`.
struct LoaderFileEntry {
  std::uint16_t code = 0;  // 0x471 or 0x472
  std::vector<std::uint8_t> data;
  std::uint32_t delay_ms = 0;  // pause after the payload has been sent

  bool operator==(const LoaderFileEntry&) const = default;
};

// The entries of the 0x471 table in order, then those of the 0x472 table, or the reader's text.
[[nodiscard]] Result<std::vector<LoaderFileEntry>> parse_loader_file(
    std::span<const std::uint8_t> file);

}  // namespace vexmora
