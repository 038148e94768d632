#pragma once

// What only targets.cpp and its tests use.

#include <span>
#include <string>
#include <vector>

#include "vexmora/flasher-ops/boards/targets.hpp"

namespace vexmora {

// The records of the Rockchip vendor id, in their order.
std::vector<usb::UsbDeviceRecord> keep_rockchip_devices(
    std::span<const usb::UsbDeviceRecord> records);

// One entry per row of the table that is among the rows found, in the table's order.
std::vector<records::DiskInfo> collect_usb_board_targets(
    std::span<const SocTableEntry> table, std::span<const SocTableEntry* const> found);

// The manufacturer strings, as reported, of the devices that are not in USB flashing mode but
// whose manufacturer names a board maker.
std::vector<std::string> keep_board_devices(std::span<const usb::UsbDeviceRecord> records);

// The disks followed by the boards, each group in its order.
std::vector<records::DiskInfo> collect_disk_targets(std::vector<records::DiskInfo> disks,
                                                    std::vector<records::DiskInfo> boards);

// The entry of a listed drive: its path and size, its name with " (<bus>)" unless the bus is
// empty or "Other", always removable, nothing mounted (the writer unmounts it anyway).
records::DiskInfo disk_target(const DriveRecord& drive);

}  // namespace vexmora
