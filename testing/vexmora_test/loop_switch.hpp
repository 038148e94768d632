#pragma once

// The root-owned switch that admits loop devices as targets, turned on by tests that write loop
// devices (they run as root) and removed when the last of them is done.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vexmora/platform/drives.hpp"

namespace vexmora::test::files {

// Test processes share the switch: each holds a shared lock on kLoopSwitchUsers while it needs
// it, and the one that leaves with nobody else holding the lock removes the switch.
class LoopSwitchOn {
 public:
  static constexpr const char* kLoopSwitchUsers = "/run/vexmora-loop-switch.users";

  explicit LoopSwitchOn(std::filesystem::path file = std::filesystem::path(loop_switch_file()))
      : file_(std::move(file)) {
    if (::geteuid() != 0) return;
    users_ = ::open(kLoopSwitchUsers, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (users_ < 0 || ::flock(users_, LOCK_SH) != 0) return;
    ::mkdir(file_.parent_path().c_str(), 0755);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    on_ = loop_targets_allowed(file_);
  }
  ~LoopSwitchOn() {
    if (users_ < 0) return;
    if (::flock(users_, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(file_.c_str());
      ::rmdir(file_.parent_path().c_str());  // only when it is empty
    }
    ::close(users_);
  }
  LoopSwitchOn(const LoopSwitchOn&) = delete;
  LoopSwitchOn& operator=(const LoopSwitchOn&) = delete;

  bool on() const { return on_; }

 private:
  std::filesystem::path file_;
  int users_ = -1;
  bool on_ = false;
};

}  // namespace vexmora::test::files
