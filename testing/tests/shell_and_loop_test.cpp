// The shell runner and the loop device of test support, which every folder's tests lean on.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexmora_test/loop_device.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora::test::files {
namespace {

TEST(ShellRun, CatchesEveryCommandOfTheLineAndLetsItsOwnRedirectionsWin) {
  struct Case {
    const char* line;
    int status;
    const char* output;
  } cases[] = {
      // The standard error of a command before the last one.
      {"echo first >&2; echo second", 0, "first\nsecond\n"},
      {"echo out; echo err >&2 | cat", 0, "out\nerr\n"},
      {"echo kept; echo dropped 2>/dev/null >&2", 0, "kept\n"},
      // Nothing to read: a tool that reads its input ends at once.
      {"cat; echo done", 0, "done\n"},
      {"echo why >&2; exit 3", 3, "why\n"},
      {"echo x # a comment closes no group", 0, "x\n"},
  };
  for (const auto& c : cases) {
    auto r = shell::run(c.line);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.output, c.output) << c.line;
  }
  EXPECT_EQ(shell::run("echo out; echo err >&2", shell::Stderr::to_log).output, "out\n");
  EXPECT_EQ(shell::output_of("printf 'value \\r\\n\\n'; echo noise >&2"), "value");
}

bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, rest;
  while (in >> source >> target && std::getline(in, rest))
    if (target == dir) return true;
  return false;
}

// A test that ends with a partition of its loop device still mounted leaves neither the mount
// nor the device behind.
TEST(LoopDevice, UnmountsWhatIsMountedFromItBeforeDetaching) {
  VEXMORA_NEEDS_ROOT("loop devices and mount");
  TempDir mnt("vexmora-loop-mnt");
  std::string device, backing_file;
  {
    LoopDevice disk(16 << 20, "-P");
    ASSERT_TRUE(disk.ok()) << disk.error();
    device = disk.device();
    backing_file = fmt::format("/sys/block/{}/loop/backing_file", disk.name());
    // partx tells the kernel of the partition where sfdisk's own reread does not take.
    auto parted =
        shell::run(fmt::format("printf 'label: dos\\nstart=2048,type=83\\n' | {} -q {} && {} -u {}",
                               tools::find("sfdisk"), device, tools::find("partx"), device));
    ASSERT_EQ(parted.status, 0) << parted.output;
    ASSERT_TRUE(wait::wait_until([&] { return std::filesystem::exists(device + "p1"); }));
    auto made = shell::run(fmt::format("{} -q {}p1", tools::find("mkfs.ext4"), device));
    ASSERT_EQ(made.status, 0) << made.output;
    auto mount = shell::run(fmt::format("mount {}p1 {}", device, shell::q(mnt.path())));
    ASSERT_EQ(mount.status, 0) << mount.output;
    ASSERT_TRUE(mounted_at(mnt.path().string()));
  }
  EXPECT_FALSE(mounted_at(mnt.path().string()));
  // The kernel lets go of a detached device's file; an autocleared one that a mount still holds
  // keeps it.
  EXPECT_TRUE(wait::wait_until([&] { return !std::filesystem::exists(backing_file); }))
      << device << " is still attached";
}

}  // namespace
}  // namespace vexmora::test::files
