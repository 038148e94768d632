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

// One entry of the target list.
using records::DiskInfo;

// The entry of a board family in USB flashing mode: "usb:<key>", size checked before writing.
DiskInfo usb_board_target(const MaskromSoc& soc);

// The records of the Rockchip vendor id, in their order.
std::vector<usb::UsbDeviceRecord> keep_rockchip_devices(
    std::span<const usb::UsbDeviceRecord> records);

// One entry per row of the table that is among the rows found, in the table's order.
std::vector<DiskInfo> collect_usb_board_targets(std::span<const MaskromSoc> table,
                                                std::span<const MaskromSoc* const> found);

// The board entries that follow the disks in the target list: a fresh USB listing, kept to the
// Rockchip devices whose product id is in the SoC table. A failed listing gives none.
std::vector<DiskInfo> list_usb_board_targets(usb::UsbHost& host = board_usb_host());

// The manufacturer strings, as reported, of the devices that are not in USB flashing mode but
// whose manufacturer names a board maker.
std::vector<std::string> keep_board_devices(std::span<const usb::UsbDeviceRecord> records);

// Boards plugged in and running their own system; empty when listing fails.
std::vector<std::string> list_running_boards(usb::UsbHost& host = board_usb_host());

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
