/*
 * Builds the disk entry that stands for a board on USB, and turns disk lists and a Wi-Fi scan into
 * JSON.
 */
#include "vexmora/records/target.hpp"

namespace vexmora::records {

DiskInfo usb_board_target(std::string_view soc_key, std::string_view soc_label) {
  return DiskInfo{.path = "usb:" + std::string(soc_key),
                  .name = std::string(soc_label) + " board on USB, built-in storage",
                  .size = 0,
                  .size_human = "Size checked before writing",
                  .removable = true,
                  .mounted = false,
                  .mount_points = {}};
}

std::string write_disk_list(const std::vector<DiskInfo>& disks) {
  return json::write(disks);
}

json::Value disk_list_value(const std::vector<DiskInfo>& disks) {
  // A default Value is null, so starting from an explicit array makes an empty disk list come out
  // as [].
  json::Value out = json::Value::array();
  for (const DiskInfo& disk : disks) out.push_back(json::to_value(disk));
  return out;
}

std::string write_wifi_scan(const WifiScan& scan) {
  return json::write(scan);
}

}  // namespace vexmora::records
