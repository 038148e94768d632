#include "vexmora/flasher-ops/boards/targets.hpp"


#include <fmt/format.h>

#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

DiskInfo disk_target(const DriveRecord& drive) {
  std::string name = drive.name;
  if (!drive.bus.empty() && drive.bus != "Other")
    name = fmt::format("{} ({})", drive.name, drive.bus);
  return DiskInfo{.path = drive.path,
                  .name = std::move(name),
                  .size = drive.size,
                  .size_human = human_size(drive.size),
                  .removable = true,
                  .mounted = false,
                  .mount_points = {}};
}

std::vector<DiskInfo> collect_disk_targets(std::vector<DiskInfo> disks,
                                           std::vector<DiskInfo> boards) {
  disks.insert(disks.end(), std::make_move_iterator(boards.begin()),
               std::make_move_iterator(boards.end()));
  return disks;
}

Result<std::vector<DiskInfo>> list_targets(const BoardTargets& boards,
                                           const DriveSources& sources) {
  // A fault in the enumeration ends its own task, not the caller's.
  auto drives = run_blocking([&] { return enumerate_drives(sources); }, "disk-enumeration");
  if (!drives) return fail(fmt::format("Disk enumeration task failed: {}", drives.error()));

  std::vector<DiskInfo> disks;
  for (const auto& d : *drives) {
    if (is_offered_drive(d)) disks.push_back(disk_target(d));
  }
  return collect_disk_targets(std::move(disks), boards ? boards() : list_usb_board_targets());
}

Result<std::string> list_block_devices(const BoardTargets& boards, const DriveSources& sources) {
  auto targets = list_targets(boards, sources);
  if (!targets) return fail(targets.error());
  return records::write_disk_list(*targets);
}

}  // namespace vexmora
