#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::test::files {

// Moves the calling thread (and the threads and processes it starts later) into a mount namespace
// of its own, private, so that what a test mounts is seen by no one else and goes away with the
// process however it ends. Empty on success, else why it cannot be done here (not root).
inline std::string enter_private_mounts() {
  static std::string why = [] {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + last_os_error();
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "mount --make-rprivate /: " + last_os_error();
    return std::string();
  }();
  return why;
}

// A tmpfs of `bytes` on a fresh folder, unmounted when it goes. Mount it after
// enter_private_mounts().
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::uint64_t bytes) : dir_("vexmora-tmpfs") {
    if (::mount("vexmora-test", dir_.path().c_str(), "tmpfs", 0, options(bytes).c_str()) != 0) {
      ADD_FAILURE() << "mount tmpfs: " << last_os_error();
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Gives it another size, keeping its files.
  bool resize(std::uint64_t bytes) {
    return ::mount("vexmora-test", dir_.path().c_str(), "tmpfs", MS_REMOUNT,
                   options(bytes).c_str()) == 0;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static std::string options(std::uint64_t bytes) {
    return fmt::format("size={},mode=0700", bytes);
  }

  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace vexmora::test::files
