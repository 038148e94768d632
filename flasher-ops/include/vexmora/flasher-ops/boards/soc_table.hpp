#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora {

// A Rockchip SoC family whose boards can be written over USB.
struct SocTableEntry {
  std::string_view key;  // the target path is "usb:" followed by it
  std::string_view label;
  std::string_view loader_file;
  // Expected SHA-256 of the loader file, 64 lower-case hex digits. Set at build time; a row
  // without one never has a loader sent.
  std::string_view loader_sha256;
  std::uint16_t product_id = 0;

  bool operator==(const SocTableEntry&) const = default;
};

// The compiled-in table: rk356x, then rk3588.
std::span<const SocTableEntry> soc_table();

// For each record (of the Rockchip vendor id), in order, the row whose product id it has; records
// with another product id are skipped.
std::vector<const SocTableEntry*> soc_for_maskrom_pid(
    std::span<const usb::UsbDeviceRecord> records,
    std::span<const SocTableEntry> table = soc_table());

// The row whose key is exactly `key`, or null.
const SocTableEntry* soc_for_key(std::string_view key);

}  // namespace vexmora
