#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"

namespace vexmora {

// A byte count in decimal units with one decimal: "0.0 B", "1.5 MB", "31.9 GB". The unit is the
// largest one not above the count, so 999 999 bytes read "1000.0 KB".
std::string human_size(std::uint64_t bytes);

// A target path must be "/dev/<name>" of a whole disk listed in the sysfs tree under
// sysfs_root; else "Invalid disk path: {}" with the path as given.
Status check_disk_path(std::string_view path, const std::filesystem::path& sysfs_root = "/sys");

}  // namespace vexmora
