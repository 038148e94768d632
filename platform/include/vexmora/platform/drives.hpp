#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/platform/drive_file.hpp"

namespace vexmora {

// A physical drive here is the whole-disk node "/dev/<name>" as listed in /sys/block, never a
// partition.
struct DriveRecord {
  std::string path;  // "/dev/<name>"
  std::string name;  // vendor and model; "Unknown Device" when neither is known
  std::string bus;   // "USB", "SD" or "Other"
  std::uint64_t size = 0;
  bool removable = false;  // always false for the system disk
  bool system = false;     // holds /, /boot, /boot/efi or active swap

  bool operator==(const DriveRecord&) const = default;
};

// The file whose presence lets attached loop devices be listed and written as targets (they
// report not removable), so that drive tests can run on loop devices. Only root can turn it on:
// see loop_targets_allowed. A build setting (VEXMORA_LOOP_SWITCH_FILE).
std::string_view loop_switch_file();

// Where the drive layer reads the system's state; tests point these at a fake tree.
struct DriveSources {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path mounts = "/proc/mounts";
  std::filesystem::path swaps = "/proc/swaps";
  std::filesystem::path dev = "/dev";
  std::filesystem::path loop_switch{loop_switch_file()};
};

inline constexpr std::uint64_t kLargestListedDisk = 2'000'000'000'000;

// Whether the loop switch is on: switch_file is a regular file (not a link) owned by root that
// no group or other user may write, in a folder (not a link) owned by root that no group or
// other user may write. Neither the environment nor an argument has a say.
bool loop_targets_allowed(const std::filesystem::path& switch_file);

// Every whole physical disk, in natural name order (sda before sdb, mmcblk2 before mmcblk10).
// Virtual devices (loop, dm, md, zram, ram) are left out, except loop devices under the loop
// switch. Never fails: what cannot be read is left at its default.
std::vector<DriveRecord> enumerate_drives(const DriveSources& sources = {});

// The listing's rule for a writable target: removable, not the system disk, and 1 byte to
// kLargestListedDisk in size.
bool is_offered_drive(const DriveRecord& drive);

// The kernel names of the disks that hold /, /boot, /boot/efi or an active swap area, with every
// disk they are stacked on (partitions resolved to their disk, device-mapper and md through
// "slaves", loop devices through their backing file).
std::set<std::string> system_disks(const DriveSources& sources = {});

// The kernel name of the whole disk that path "/dev/<name>" names, or none when the text has
// another form or names no whole disk (a partition, a missing device).
std::optional<std::string> whole_disk_name(std::string_view path,
                                           const std::filesystem::path& sysfs = "/sys");

// Mount points of filesystems on the disk itself, its partitions, or devices stacked on them,
// in /proc/mounts order.
std::vector<std::string> drive_mount_points(std::string_view disk_name,
                                            const DriveSources& sources = {});

// The record of path when it is an offered target (see is_offered_drive), else
// "Target disk {} is not a valid removable device".
Result<DriveRecord> check_writable_drive(std::string_view path, const DriveSources& sources = {});

// Opens a drive for the elevated writer: checks it is an offered target, unmounts its mounted
// filesystems, opens the whole disk exclusively with direct I/O, clears its partition layout
// (the tables at the start, the GPT backup at the end, then asks the kernel to drop the
// partitions) and reads its size.
Result<std::unique_ptr<DriveFile>> open_physical_drive(std::string_view path,
                                                       const DriveSources& sources = {});

}  // namespace vexmora
