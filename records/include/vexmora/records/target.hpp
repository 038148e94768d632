#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// One writable target: a disk, or a board in USB flashing mode ("usb:" + SoC key).
struct DiskInfo {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::string size_human;
  bool removable = false;
  bool mounted = false;
  std::vector<std::string> mount_points;
  bool operator==(const DiskInfo&) const = default;

  static void describe(json::Fields<DiskInfo>& f) {
    f.name("DiskInfo");
    f("path", &DiskInfo::path);
    f("name", &DiskInfo::name);
    f("size", &DiskInfo::size);
    f("size_human", &DiskInfo::size_human);
    f("removable", &DiskInfo::removable);
    f("mounted", &DiskInfo::mounted);
    f("mount_points", &DiskInfo::mount_points);
  }
};

// The target entry of a board in USB flashing mode, from its SoC key ("rk356x") and label
// ("RK3566/RK3568"). Its capacity is learnt only when it is written.
DiskInfo usb_board_target(std::string_view soc_key, std::string_view soc_label);

// The list_block_devices answer, in list order.
std::string write_disk_list(const std::vector<DiskInfo>& disks);

// The debug interface's form: each entry as a generic value, so its members come in name order.
json::Value disk_list_value(const std::vector<DiskInfo>& disks);

struct WifiScan {
  std::optional<std::string> current;
  std::vector<std::string> nearby;
  std::vector<std::string> known;
  std::optional<std::string> country;
  bool operator==(const WifiScan&) const = default;

  static void describe(json::Fields<WifiScan>& f) {
    f.name("WifiScan");
    f("current", &WifiScan::current);
    f("nearby", &WifiScan::nearby);
    f("known", &WifiScan::known);
    f("country", &WifiScan::country);
  }
};

std::string write_wifi_scan(const WifiScan& scan);

}  // namespace vexmora::records
