/*
 * Builds the list of targets offered for flashing: the offered drives first, then the USB boards.
 * The drives are enumerated on a thread of their own while the caller waits for it.
 */
#pragma once

// A stand-in for the target list until it is on main; names and shapes are its own, so switching
// is an include and a namespace.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/decompress.hpp"
#include "vexmora/flasher-ops/flash_progress.hpp"
#include "vexmora/flasher-ops/usb_targets.hpp"
#include "vexmora/flasher-ops/validation.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora::pending {

inline DiskInfo disk_target(const DriveRecord& drive) {
  std::string name = drive.name;
  // A drive "Card" on bus "USB" is shown as "Card (USB)"; an empty bus or "Other" leaves the name
  // bare.
  if (!drive.bus.empty() && drive.bus != "Other") name += " (" + drive.bus + ")";
  return {drive.path, name, drive.size, human_size(drive.size), true, false, {}};
}

inline Result<std::vector<DiskInfo>> list_targets() {
  auto worker = std::async(std::launch::async, [] {
    mark_task_thread(true);
    std::vector<DiskInfo> out;
    for (const auto& d : enumerate_drives())
      if (is_offered_drive(d)) out.push_back(disk_target(d));
    return out;
  });
  std::vector<DiskInfo> disks;
  try {
    // get() blocks until the worker ends and rethrows here what it threw, which becomes the error
    // text. That return comes before the boards are added, so a failed enumeration lists no
    // targets at all.
    disks = worker.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Disk enumeration task failed: {}", e.what()));
  }
  for (auto& b : list_usb_board_targets()) disks.push_back(std::move(b));
  return disks;
}

}  // namespace vexmora::pending
