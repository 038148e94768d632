#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {

// One entry of the target list: a disk, or a family of boards in USB flashing mode.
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

// The entries of the boards attached in USB flashing mode, listed after the disks. Whatever
// fails in the USB listing leaves the list empty.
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

// The target list as the page gets it: a compact JSON array of the entries.
std::string write_disk_infos(const std::vector<DiskInfo>& targets);

// The page's "list_block_devices" command: the target list as JSON, or its error text.
Result<std::string> list_block_devices(const BoardTargets& boards = {},
                                       const DriveSources& sources = {});

}  // namespace vexmora
