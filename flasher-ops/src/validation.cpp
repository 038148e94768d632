/*
 * Formats byte counts in decimal units for display, and rejects disk paths for which
 * whole_disk_name finds no name.
 */
#include "vexmora/flasher-ops/validation.hpp"

#include <array>

#include <fmt/format.h>

#include "vexmora/platform/drives.hpp"

namespace vexmora {

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  double scale = 1;
  std::uint64_t size = 1;
  // Each pass moves up one unit: 999 stays "999.0 B", 1500 takes one step and becomes "1.5 KB".
  // The bound on unit stops at EB.
  while (unit + 1 < kUnits.size() && bytes / 1000 >= size) {
    size *= 1000;
    scale *= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / scale, kUnits[unit]);
}

Status check_disk_path(std::string_view path, const std::filesystem::path& sysfs_root) {
  if (!whole_disk_name(path, sysfs_root)) return fail(fmt::format("Invalid disk path: {}", path));
  return {};
}

}  // namespace vexmora
