#pragma once

#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/text.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora::test::files {

// A loop device over a file (as root), detached when it goes whatever the test did with it.
// What is still mounted from the device or its partitions is unmounted first: a loop device
// detached under a mount stays attached until the mount goes, and the next test finds it taken.
class LoopDevice {
 public:
  // Over a sparse file of `bytes` of its own, in a folder removed with it. `options` go to
  // losetup as they are (-P, --direct-io=on).
  explicit LoopDevice(std::uint64_t bytes, std::string_view options = {})
      : own_dir_(std::in_place, "vexmora-loop"), file_(*own_dir_ / "disk.img") {
    std::ofstream(file_).close();
    std::filesystem::resize_file(file_, bytes);
    attach(options);
  }
  // Over a file that exists.
  explicit LoopDevice(std::filesystem::path backing, std::string_view options = {})
      : file_(std::move(backing)) {
    attach(options);
  }
  ~LoopDevice() {
    if (!ok()) return;
    unmount_what_is_on_it();
    shell::run(fmt::format("{} -d {}", tools::find("losetup"), device_));
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return device_.starts_with("/dev/loop"); }
  // Why losetup gave no device, when it did not.
  const std::string& error() const { return error_; }
  // "/dev/loopN".
  const std::string& device() const { return device_; }
  // "loopN", as /sys/block names it.
  std::string name() const { return device_.substr(5); }
  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path dir() const { return file_.parent_path(); }

 private:
  void attach(std::string_view options) {
    auto r = shell::run(
        fmt::format("{} -f --show {} {}", tools::find("losetup"), options, shell::q(file_)));
    std::string_view out = vexmora::trim_end(r.output, vexmora::kLineWhitespace);
    if (r.status == 0 && out.starts_with("/dev/loop") && out.find('\n') == std::string::npos)
      device_ = out;
    else
      error_ = "losetup: " + r.output;
  }

  // The device itself or one of its partitions ("/dev/loopNpM").
  bool ours(std::string_view source) const {
    if (source == device_) return true;
    if (!source.starts_with(device_ + "p")) return false;
    auto number = source.substr(device_.size() + 1);
    return !number.empty() && std::all_of(number.begin(), number.end(), vexmora::is_ascii_digit);
  }

  void unmount_what_is_on_it() const {
    std::vector<std::string> targets;
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    while (mounts >> source >> target && std::getline(mounts, rest))
      if (ours(source)) targets.push_back(target);
    // The latest first: a mount made inside another goes before it.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  std::optional<TempDir> own_dir_;
  std::filesystem::path file_;
  std::string device_;
  std::string error_;
};

}  // namespace vexmora::test::files
