#pragma once

// What only drives.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/platform/drives.hpp"

namespace vexmora {

// Mount points of filesystems on the disk itself, its partitions, or devices stacked on them,
// in /proc/mounts order.
std::vector<std::string> drive_mount_points(std::string_view disk_name,
                                            const DriveSources& sources = {});

}  // namespace vexmora
