#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/boards/usb_targets.hpp"
#include "vexmora/platform/drives.hpp"

namespace vexmora {

// The entries of the boards attached in USB flashing mode, listed after the disks. Whatever
// fails in the USB listing leaves the list empty. None: list_usb_board_targets() on the
// product's USB host.
using BoardTargets = std::function<std::vector<DiskInfo>()>;

// The entry of a listed drive: its path and size, its name with " (<bus>)" unless the bus is
// empty or "Other", always removable, nothing mounted (the writer unmounts it anyway).
DiskInfo disk_target(const DriveRecord& drive);

// The disks followed by the boards, each group in its order.
std::vector<DiskInfo> collect_disk_targets(std::vector<DiskInfo> disks,
                                           std::vector<DiskInfo> boards);

// The offered drives (removable, not the system disk, 1 byte to 2 TB) in drive order, then the
// boards. The drives are enumerated afresh on a task thread of their own; a fault there gives
// "Disk enumeration task failed: {}".
Result<std::vector<DiskInfo>> list_targets(const BoardTargets& boards = {},
                                           const DriveSources& sources = {});

// The page's "list_block_devices" command: the target list as a compact JSON array, or its
// error text.
Result<std::string> list_block_devices(const BoardTargets& boards = {},
                                       const DriveSources& sources = {});

}  // namespace vexmora
