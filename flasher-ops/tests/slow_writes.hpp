#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "vexmora_test/files.hpp"

namespace vexmora::test::files {

// Writes of the processes put in it to one device are throttled (the cgroup v1 blkio
// controller), so that a write lasts long enough to be cancelled in the middle.
class SlowWrites {
 public:
  SlowWrites(const std::string& device, std::uint64_t bytes_per_second)
      : dir_(fmt::format("/sys/fs/cgroup/blkio/vexmora-slow-writes-{}", ::getpid())) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    struct stat st{};
    if (ec || ::stat(device.c_str(), &st) != 0) return;
    std::ofstream(dir_ / "blkio.throttle.write_bps_device")
        << fmt::format("{}:{} {}\n", major(st.st_rdev), minor(st.st_rdev), bytes_per_second);
    ok_ = test::files::read_text(dir_ / "blkio.throttle.write_bps_device")
              .find(std::to_string(bytes_per_second)) != std::string::npos;
  }
  ~SlowWrites() {
    std::error_code ec;
    std::filesystem::remove(dir_, ec);  // rmdir: empty once its processes have ended
  }
  bool ok() const { return ok_; }
  // Puts the calling process in the group; a shell puts itself there by writing to procs().
  void join() const { std::ofstream(procs()) << ::getpid() << "\n"; }
  std::filesystem::path procs() const { return dir_ / "cgroup.procs"; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace vexmora::test::files
