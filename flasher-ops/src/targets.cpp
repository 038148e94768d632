/*
 * Gathers the places an image can be written to, the drives that is_offered_drive accepts followed
 * by the boards, and writes them as JSON. list_block_devices calls list_targets and either passes
 * its error on or hands the list to write_disk_infos. Drives are enumerated on a separate thread
 * that is joined before its results are read, so the shared locals need no lock.
 */
#include "vexmora/flasher-ops/targets.hpp"

#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/flasher-ops/validation.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

DiskInfo disk_target(const DriveRecord& drive) {
  std::string name = drive.name;
  // A drive "Disk" on bus "USB" is shown as "Disk (USB)"; with an empty bus or "Other" the name
  // stays bare.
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
  // A fault in the enumeration ends its own thread, not the caller's task.
  std::vector<DriveRecord> drives;
  // An exception that leaves a thread's function ends the whole process, so both handlers store a
  // text here and the caller's thread turns it into a failure after the join.
  std::optional<std::string> fault;
  std::thread([&] {
    mark_task_thread(true);
    try {
      drives = enumerate_drives(sources);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
  }).join();
  if (fault) return fail(fmt::format("Disk enumeration task failed: {}", *fault));

  std::vector<DiskInfo> disks;
  for (const auto& d : drives) {
    if (is_offered_drive(d)) disks.push_back(disk_target(d));
  }
  // A callback in boards replaces the real USB listing. Boards are looked up only once the drive
  // enumeration has succeeded.
  return collect_disk_targets(std::move(disks), boards ? boards() : list_usb_board_targets());
}

std::string write_disk_infos(const std::vector<DiskInfo>& targets) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : targets) {
    w.begin_object();
    w.key("path");
    w.string(t.path);
    w.key("name");
    w.string(t.name);
    w.key("size");
    w.u64(t.size);
    w.key("size_human");
    w.string(t.size_human);
    w.key("removable");
    w.boolean(t.removable);
    w.key("mounted");
    w.boolean(t.mounted);
    w.key("mount_points");
    w.begin_array();
    for (const auto& m : t.mount_points) w.string(m);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::string> list_block_devices(const BoardTargets& boards, const DriveSources& sources) {
  auto targets = list_targets(boards, sources);
  if (!targets) return fail(targets.error());
  return write_disk_infos(*targets);
}

}  // namespace vexmora
