/*
 * Builds a small imitation of the kernel's block device tree in a temporary folder, for tests to
 * pass to the drive functions through sources(). The constructor lays out the empty folders and
 * tables, the other methods add devices, links and table rows, and the destructor deletes
 * everything. disk() comes first for a device: partition(), stack() and devnum() resolve its links
 * with canonical(), which throws if the name is missing.
 */
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "vexmora/platform/drives.hpp"

#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::test {

// A throw-away sysfs tree, /dev folder, mounts and swaps file laid out as the kernel does:
// disks under devices/<bus path>/block/<name>, linked from block/, class/block/ and dev/block/.
class FakeSystem {
 public:
  FakeSystem() {
    root_ = test::files::make_temp_dir("vexmora-fakesys");
    std::filesystem::create_directories(sys() / "block");
    std::filesystem::create_directories(sys() / "class" / "block");
    std::filesystem::create_directories(sys() / "dev" / "block");
    std::filesystem::create_directories(root_ / "dev");
    write(root_ / "mounts", "");
    // The swaps table opens with a heading row, as in /proc/swaps, while mounts has none; later
    // rows are appended below.
    write(root_ / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  }
  ~FakeSystem() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would share the folder, and whichever object died first would delete it under the
  // other.
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path sys() const { return root_ / "sys"; }
  // Absent until a test makes it.
  std::filesystem::path loop_switch() const { return root_ / "etc" / "allow-loop-devices"; }

  // Hands out paths, not contents, so changes made to the tree afterwards are visible through the
  // same value.
  DriveSources sources() const {
    return {.sysfs = sys(),
            .mounts = root_ / "mounts",
            .swaps = root_ / "swaps",
            .dev = root_ / "dev",
            .loop_switch = loop_switch()};
  }

  // A whole disk; attrs go to its parent device (vendor, model, name, type) as in sysfs.
  std::filesystem::path disk(const std::string& name, const std::string& bus_path,
                             unsigned long long sectors, bool removable,
                             const std::map<std::string, std::string>& attrs = {}) {
    // Disks given the same bus path share this folder and therefore its attribute files, as the
    // "virtual" ones do.
    auto parent = sys() / "devices" / bus_path;
    auto dir = parent / "block" / name;
    std::filesystem::create_directories(dir / "slaves");
    std::filesystem::create_directories(dir / "holders");
    // The count is in units of 512 bytes: 100 means 51200 bytes.
    write(dir / "size", fmt::format("{}\n", sectors));
    write(dir / "removable", removable ? "1\n" : "0\n");
    for (const auto& [k, v] : attrs) write(parent / k, v + "\n");
    // Makes the parent's attributes reachable from the disk, as in block/sda/device/model.
    std::filesystem::create_directory_symlink(parent, dir / "device");
    std::filesystem::create_directory_symlink(dir, sys() / "block" / name);
    std::filesystem::create_directory_symlink(dir, sys() / "class" / "block" / name);
    return dir;
  }

  std::filesystem::path partition(const std::string& disk_name, const std::string& name) {
    // Following the link puts the partition's folder inside the disk's real one, so its parent
    // tells which disk it belongs to. It is linked under class/block but not under block, which
    // lists whole disks.
    auto dir = std::filesystem::canonical(sys() / "block" / disk_name) / name;
    std::filesystem::create_directories(dir / "holders");
    write(dir / "partition", "1\n");
    std::filesystem::create_directory_symlink(dir, sys() / "class" / "block" / name);
    return dir;
  }

  // holder is stacked on lower (a device-mapper or md device on a partition or disk).
  void stack(const std::string& holder, const std::string& lower) {
    auto h = std::filesystem::canonical(sys() / "class" / "block" / holder);
    auto l = std::filesystem::canonical(sys() / "class" / "block" / lower);
    std::filesystem::create_directory_symlink(l, h / "slaves" / lower);
    std::filesystem::create_directory_symlink(h, l / "holders" / holder);
  }

  // Makes dev/block/<major:minor> of dev point at the named device.
  void devnum(dev_t dev, const std::string& name) {
    std::filesystem::create_directory_symlink(
        std::filesystem::canonical(sys() / "class" / "block" / name),
        sys() / "dev" / "block" / fmt::format("{}:{}", major(dev), minor(dev)));
  }

  // The target must already be escaped as in the kernel's table, a blank as \040. The type column
  // says ext4 whatever the source is.
  void mount(const std::string& source, const std::string& target_escaped) {
    append(root_ / "mounts", fmt::format("{} {} ext4 rw,relatime 0 0\n", source, target_escaped));
  }
  // The name needs the same escaping. The type column says partition even for a swap file.
  void swap(const std::string& name) {
    append(root_ / "swaps", fmt::format("{}\t\tpartition\t1048572\t\t0\t\t-2\n", name));
  }

  // Replaces earlier content and creates missing parent folders first, so callers need not prepare
  // them.
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static void append(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
  }

 private:
  std::filesystem::path root_;
};

using test::env::ScopedEnv;

}  // namespace vexmora::test
