#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/boards/board_session.hpp"
#include "vexmora/flasher-ops/boards/soc_table.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/records/target.hpp"
#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora {

// The entry of a board family in USB flashing mode: "usb:<key>", size checked before writing.
records::DiskInfo usb_board_target(const SocTableEntry& soc);

// The board entries that follow the disks in the target list: a fresh USB listing, kept to the
// Rockchip devices whose product id is in the SoC table. A failed listing gives none.
std::vector<records::DiskInfo> list_usb_board_targets(usb::UsbHost& host = board_usb_host());

// Boards plugged in and running their own system; empty when listing fails.
std::vector<std::string> list_running_boards(usb::UsbHost& host = board_usb_host());

// The entries of the boards attached in USB flashing mode, listed after the disks. Whatever
// fails in the USB listing leaves the list empty. None: list_usb_board_targets() on the
// product's USB host.
using BoardTargets = std::function<std::vector<records::DiskInfo>()>;

// The offered drives (removable, not the system disk, 1 byte to 2 TB) in drive order, then the
// boards. The drives are enumerated afresh on a task thread of their own; a fault there gives
// "Disk enumeration task failed: {}".
[[nodiscard]] Result<std::vector<records::DiskInfo>> list_targets(const BoardTargets& boards = {},
                                                                  const DriveSources& sources = {});

// The page's "list_block_devices" command: the target list as a compact JSON array, or its
// error text.
[[nodiscard]] Result<std::string> list_block_devices(const BoardTargets& boards = {},
                                                     const DriveSources& sources = {});

}  // namespace vexmora
