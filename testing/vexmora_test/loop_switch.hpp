#pragma once

// The root-owned switch that admits loop devices as targets, turned on by tests that write loop
// devices (they run as root) and removed when the last of them is done.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/platform/drives.hpp"

namespace vexmora::test::files {

// Every holder on the machine shares the switch: test binaries of both trees, a second
// checkout's, the benchmarks (bench/baseline.sh keeps the same protocol with flock(1)). Each
// holds a shared lock on "<locks>.users" while it needs the switch; joining and leaving happen
// under an exclusive lock on "<locks>.lock", so the one that leaves while no other holds the
// shared lock is the last, and nobody joins meanwhile. A holder that died let go of its locks
// with its descriptors. The last one removes the switch only when holders made it (it carries
// kMadeByTests): one made by hand stays.
class LoopSwitchOn {
 public:
  static constexpr std::string_view kMadeByTests =
      "made by the Vexmora Flasher tests; removed when the last of them ends\n";
  static constexpr const char* kLocks = "/run/vexmora-loop-switch";

  explicit LoopSwitchOn(std::filesystem::path file = std::filesystem::path(loop_switch_file()),
                        std::string locks = kLocks)
      : file_(std::move(file)), locks_(std::move(locks)) {
    if (::geteuid() != 0) return;
    Mutex mutex(locks_ + ".lock");
    if (!mutex.held()) return;
    users_ = open_lock(locks_ + ".users");
    if (users_.valid() && ::flock(users_.get(), LOCK_SH) != 0) users_.reset();
    if (!users_.valid()) return;
    if (!std::filesystem::exists(file_)) make_switch();
    on_ = loop_targets_allowed(file_);
  }
  ~LoopSwitchOn() {
    if (!users_.valid()) return;
    Mutex mutex(locks_ + ".lock");
    // Taking the users' lock for ourselves alone tells that no other holder is left.
    if (mutex.held() && ::flock(users_.get(), LOCK_EX | LOCK_NB) == 0 && made_by_tests()) {
      ::unlink(file_.c_str());
      ::rmdir(file_.parent_path().c_str());  // only when it is empty
    }
    // Let go under the mutex: one leaving after us must not see our shared lock still held.
    users_.reset();
  }
  LoopSwitchOn(const LoopSwitchOn&) = delete;
  LoopSwitchOn& operator=(const LoopSwitchOn&) = delete;

  bool on() const { return on_; }

 private:
  class Mutex {
   public:
    explicit Mutex(const std::string& path) : fd_(open_lock(path)) {
      if (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) fd_.reset();
    }
    bool held() const { return fd_.valid(); }

   private:
    UniqueFd fd_;
  };

  static UniqueFd open_lock(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  void make_switch() {
    ::mkdir(file_.parent_path().c_str(), 0755);
    std::string temp = file_.string() + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return;
    bool written = write_all(fd.get(), kMadeByTests).has_value();
    ::fchmod(fd.get(), 0644);  // whatever the umask
    fd.reset();
    if (!written || ::rename(temp.c_str(), file_.c_str()) != 0) ::unlink(temp.c_str());
  }
  bool made_by_tests() const {
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    char text[128];
    ssize_t n = ::read(fd.get(), text, sizeof text);
    return n >= 0 && std::string_view(text, static_cast<std::size_t>(n)) == kMadeByTests;
  }

  std::filesystem::path file_;
  std::string locks_;
  UniqueFd users_;
  bool on_ = false;
};

}  // namespace vexmora::test::files
