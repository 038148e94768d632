/*
 * Holds the supported chips and looks them up by USB product id or by key. Results point into the
 * table, so they stay valid as long as it does.
 */
#include "vexmora/flasher-ops/boards/soc_table.hpp"

#include "vexmora/build_settings.hpp"

namespace vexmora {
namespace {

constexpr SocTableEntry kSocTable[] = {
    {.key = "rk356x",
     .label = "RK3566/RK3568",
     .loader_file = "rk356x_spl_loader_v1.25.114.bin",
     .loader_sha256 = build::kRk356xLoaderSha256,
     .product_id = 0x350A},
    {.key = "rk3588",
     .label = "RK3588/RK3588S/RK3582",
     .loader_file = "rk3588_spl_loader_v1.22.114.bin",
     .loader_sha256 = build::kRk3588LoaderSha256,
     .product_id = 0x350B},
};

}  // namespace

std::span<const SocTableEntry> soc_table() {
  return kSocTable;
}

// Compares product ids only, so the records must already be limited to the Rockchip vendor id.
// Each matching record adds a row: two boards of one chip give the same pointer twice, and an
// unknown id adds nothing.
std::vector<const SocTableEntry*> soc_for_maskrom_pid(std::span<const usb::UsbDeviceRecord> records,
                                                      std::span<const SocTableEntry> table) {
  std::vector<const SocTableEntry*> out;
  for (const auto& record : records) {
    for (const auto& row : table) {
      if (row.product_id == record.product_id) {
        out.push_back(&row);
        break;
      }
    }
  }
  return out;
}

const SocTableEntry* soc_for_key(std::string_view key) {
  for (const auto& row : kSocTable) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace vexmora
