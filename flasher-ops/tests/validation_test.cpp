/*
 * Checks the size formatter against exact strings, and the disk path check against a throwaway
 * sysfs tree under /tmp, so neither result depends on the disks of the machine running the tests.
 */
#include "vexmora/flasher-ops/validation.hpp"

#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(HumanSize, DecimalUnitsWithOneDecimal) {
  // Units step by 1000, not 1024: 1050 bytes are 1.05 KB, shown as 1.1.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 B"},
      {999, "999.0 B"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {999'999, "1000.0 KB"},  // rounds up at the unit's edge without moving on
      {1'500'000, "1.5 MB"},
      {7'948'206'080, "7.9 GB"},
      {8'000'000'000, "8.0 GB"},
      {31'914'983'424, "31.9 GB"},
      {2'000'000'000'000, "2.0 TB"},
      {1'000'000'000'000'000, "1.0 PB"},
      {1'000'000'000'000'000'000, "1.0 EB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(CheckDiskPath, OnlyDevPathsOfWholeDisks) {
  char tmpl[] = "/tmp/vexmora-sysfs-XXXXXX";
  std::filesystem::path sysfs = ::mkdtemp(tmpl);
  for (const char* disk : {"sda", "mmcblk0", "nvme0n1"}) {
    std::filesystem::create_directories(sysfs / "block" / disk);
  }
  // Linux lists a partition below its disk, not directly under block. The tree copies that, so
  // /dev/sda1 has to be refused although a directory of that name exists.
  std::filesystem::create_directories(sysfs / "block" / "sda" / "sda1");

  for (const char* good : {"/dev/sda", "/dev/mmcblk0", "/dev/nvme0n1"}) {
    EXPECT_TRUE(check_disk_path(good, sysfs)) << good;
  }
  for (const char* bad :
       {"/dev/sda1", "/dev/mmcblk0p1", "/dev/sdb", "/dev/", "/dev", "sda", "/DEV/sda", "/dev/ sda",
        "/dev/sda ", "/dev/..", "/dev/../dev/sda", "/dev/sda/sda1", "/dev/disk/by-id/usb-Generic",
        "\\\\.\\PhysicalDrive1", "E:", ""}) {
    auto r = check_disk_path(bad, sysfs);
    // ASSERT leaves the test at once, because r.error() may be read only when r holds an error.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("Invalid disk path: ") + bad);
  }
  std::filesystem::remove_all(sysfs);
}

}  // namespace
}  // namespace vexmora
