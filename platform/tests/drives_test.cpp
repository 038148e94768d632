/*
 * Checks, against a made-up sysfs tree, how disks are listed, which of them may be written to, and
 * how mounts and swaps are traced back to the disk beneath them. The Laptop fixture builds one
 * mixed machine that its tests read through sys.sources(); the loop-switch test also adds the
 * switch file to it. The parameterised SystemDisk test starts from two removable card readers,
 * lets a StackCase put part of the running system on sdb, and expects sdb but not sdc to be
 * marked. Disks have to be created before the partitions and stacks that refer to them.
 */
#include "vexmora/platform/drives.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "drives_internal.hpp"
#include "fake_sysfs.hpp"
#include "vexmora_test/root.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using test::FakeSystem;

// Neither this path nor the NVMe one runs through a USB port, and both disks are expected to
// report the bus "Other".
const std::string kSata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const std::string kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";

// Each port gives its own parent folder: usb_path(2) ends in
// usb1/1-2/1-2:1.0/host2/target2:0:0/2:0:0:0. Two disks on one port would overwrite each other's
// vendor and model files, which FakeSystem::disk() writes to the parent.
std::string usb_path(int port) {
  return fmt::format("pci0000:00/0000:00:14.0/usb1/1-{0}/1-{0}:1.0/host{0}/target{0}:0:0/{0}:0:0:0",
                     port);
}
// The host number is independent of the disk's own: mmcblk10 sits on mmc_path(1), that is
// platform/fe320001.mmc/mmc_host/mmc1/mmc1:aaaa.
std::string mmc_path(int host) {
  return fmt::format("platform/fe32000{0}.mmc/mmc_host/mmc{0}/mmc{0}:aaaa", host);
}

// A laptop: root on LVM over the SATA disk's second partition, the ESP on its first, swap on
// the NVMe disk; a built-in SD slot with a card, an eMMC, USB card readers and sticks.
class Laptop : public ::testing::Test {
 protected:
  // Order matters here: partition() and stack() resolve links that earlier calls made, so dm-0 and
  // sda2 must both exist before dm-0 is stacked on sda2.
  void SetUp() override {
    // The trailing blanks are deliberate: the expected name "ATA Samsung SSD 860" has both parts
    // trimmed and joined by one space.
    sys.disk("sda", kSata, 976773168, false,
             {{"vendor", "ATA     "}, {"model", "Samsung SSD 860 "}});
    sys.partition("sda", "sda1");
    sys.partition("sda", "sda2");
    sys.disk("dm-0", "virtual", 900000000, false);
    // The mounts table knows this volume as /dev/mapper/vg-root; this file is what ties that name
    // to dm-0.
    FakeSystem::write(sys.sys() / "block" / "dm-0" / "dm" / "name", "vg-root\n");
    sys.stack("dm-0", "sda2");
    // The vendor is a hex id rather than a word, and the expected name leaves it out.
    sys.disk("nvme0n1", kNvme, 1000215216, false,
             {{"vendor", "0x15b7"}, {"model", "WDC PC SN530"}});
    sys.partition("nvme0n1", "nvme0n1p3");

    // A USB reader holding a 32 GB card, and one with an empty slot.
    sys.disk("sdb", usb_path(2), 62333952, true,
             {{"vendor", "Generic-"}, {"model", "SD/MMC Reader"}});
    sys.partition("sdb", "sdb1");
    sys.disk("sdc", usb_path(3), 0, true, {{"vendor", "Generic-"}, {"model", "MS/MS-Pro"}});
    // Sticks of 4 TB, exactly 2 TB and one sector more.
    sys.disk("sdd", usb_path(4), 7814037168, true, {{"vendor", "Big"}, {"model", "Stick"}});
    // 3906250000 sectors of 512 bytes are exactly 2000000000000 bytes, which is still offered; sdf
    // comes to 2000000000512 and is not. The blank vendor must drop out of the name without
    // leaving a leading space.
    sys.disk("sde", usb_path(5), 3906250000, true, {{"vendor", "  "}, {"model", "Edge"}});
    sys.disk("sdf", usb_path(6), 3906250001, true, {{"vendor", "Over"}});
    // The built-in slot's card reports not removable; the eMMC is no card.
    sys.disk("mmcblk0", mmc_path(0), 31116288, false, {{"name", "SD16G"}, {"type", "SD"}});
    sys.partition("mmcblk0", "mmcblk0p1");
    sys.partition("mmcblk0", "mmcblk0p2");
    // The type is what separates this from the card above: both have a removable flag of 0 and
    // both report the bus "SD", but the one of type SD counts as removable.
    sys.disk("mmcblk10", mmc_path(1), 15269888, false, {{"name", "8GTF4R"}, {"type", "MMC"}});
    // Virtual disks are no drives.
    sys.disk("loop0", "virtual", 131072, false);
    FakeSystem::write(sys.sys() / "block" / "loop0" / "loop" / "backing_file", "/tmp/x.img\n");
    sys.disk("zram0", "virtual", 8388608, false);
    sys.disk("ram0", "virtual", 8192, false);

    sys.mount("/dev/mapper/vg-root", "/");
    sys.mount("/dev/sda1", "/boot/efi");
    sys.mount("/dev/mmcblk0p1", "/media/pilot/BOOT\\040FS");
    sys.mount("tmpfs", "/run");
    sys.swap("/dev/nvme0n1p3");
    // Swap on zram leads to no physical disk, so it marks none as a system disk.
    sys.swap("/dev/zram0");
  }

  FakeSystem sys;
};

TEST_F(Laptop, ListsWholeDisksWithNamesSizesAndBus) {
  // The records are compared in order, sorted by path, and their last two fields are removable and
  // system. Sizes are sectors times 512: sdb's 62333952 sectors make 31914983424 bytes. The empty
  // reader sdc is still listed, with size 0.
  std::vector<DriveRecord> expected = {
      {"/dev/mmcblk0", "SD16G", "SD", 31116288ull * 512, true, false},
      {"/dev/mmcblk10", "8GTF4R", "SD", 15269888ull * 512, false, false},
      {"/dev/nvme0n1", "WDC PC SN530", "Other", 1000215216ull * 512, false, true},
      {"/dev/sda", "ATA Samsung SSD 860", "Other", 976773168ull * 512, false, true},
      {"/dev/sdb", "Generic- SD/MMC Reader", "USB", 31914983424ull, true, false},
      {"/dev/sdc", "Generic- MS/MS-Pro", "USB", 0, true, false},
      {"/dev/sdd", "Big Stick", "USB", 7814037168ull * 512, true, false},
      {"/dev/sde", "Edge", "USB", 2'000'000'000'000ull, true, false},
      {"/dev/sdf", "Over", "USB", 2'000'000'000'512ull, true, false},
  };
  EXPECT_EQ(enumerate_drives(sys.sources()), expected);
}

TEST_F(Laptop, OffersOnlyRemovableNonSystemDisksUpTo2TB) {
  std::vector<std::string> offered;
  for (const auto& d : enumerate_drives(sys.sources())) {
    if (is_offered_drive(d)) offered.push_back(d.path);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"/dev/mmcblk0", "/dev/sdb", "/dev/sde"}));

  EXPECT_EQ(check_writable_drive("/dev/sdb", sys.sources())->name, "Generic- SD/MMC Reader");
  // Each kind of refusal gives the same message: sda and nvme0n1 carry the system, sdb1 is a
  // partition, sdc has no medium, sdf is 512 bytes too large, loop0 is virtual with the switch
  // absent, nosuch does not exist, and the last lacks the /dev/ prefix.
  for (const char* path : {"/dev/sda", "/dev/nvme0n1", "/dev/sdb1", "/dev/sdc", "/dev/sdf",
                           "/dev/loop0", "/dev/nosuch", "sdb"}) {
    EXPECT_EQ(check_writable_drive(path, sys.sources()).error(),
              fmt::format("Target disk {} is not a valid removable device", path));
  }
}

TEST_F(Laptop, LoopSwitchAdmitsAttachedLoopDevicesAsRemovable) {
  VEXMORA_NEEDS_ROOT("only root can own the switch");
  // The switch does not exist yet, so this refusal shows that the later success comes from the
  // switch.
  ASSERT_FALSE(check_writable_drive("/dev/loop0", sys.sources()));
  const fs::path file = sys.loop_switch();
  const fs::path folder = file.parent_path();
  // The umask shapes the mode of a new folder or file, so both get an explicit chmod before the
  // switch is relied on.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  FakeSystem::write(file, "");
  ::chmod(file.c_str(), 0644);

  auto drives = enumerate_drives(sys.sources());
  auto it = std::find_if(drives.begin(), drives.end(),
                         [](const DriveRecord& d) { return d.path == "/dev/loop0"; });
  ASSERT_NE(it, drives.end());
  // With no vendor, model or name file the drive gets the placeholder name. The size is 131072 *
  // 512 = 67108864 bytes, and it counts as removable although its sysfs flag is 0.
  EXPECT_EQ(*it, (DriveRecord{"/dev/loop0", "Unknown Device", "Other", 131072 * 512, true, false}));
  EXPECT_TRUE(check_writable_drive("/dev/loop0", sys.sources()));
  // Only loop devices: zram and ram stay out.
  EXPECT_EQ(drives.size(), 10u);

  // Whoever could write the file or its folder could have turned it on: it counts as off.
  struct Case {
    const char* what;
    // mend has to undo exactly what spoil did, because the cases run one after another on the same
    // file and folder.
    std::function<void()> spoil, mend;
  };
  // It lies under the same temporary root, so a rename keeps the file's owner and mode. In the
  // link case the target would therefore pass on its own, and being a link is the sole ground for
  // refusal.
  fs::path elsewhere = sys.root() / "real-switch";
  const Case cases[] = {
      {"file writable by the group", [&] { ::chmod(file.c_str(), 0664); },
       [&] { ::chmod(file.c_str(), 0644); }},
      {"file writable by others", [&] { ::chmod(file.c_str(), 0646); },
       [&] { ::chmod(file.c_str(), 0644); }},
      {"file of another user", [&] { EXPECT_EQ(::chown(file.c_str(), 4242, 0), 0); },
       [&] { EXPECT_EQ(::chown(file.c_str(), 0, 0), 0); }},
      {"folder writable by others", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0755); }},
      {"folder of another user", [&] { EXPECT_EQ(::chown(folder.c_str(), 4242, 0), 0); },
       [&] { EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0); }},
      {"file is a link",
       [&] {
         fs::rename(file, elsewhere);
         fs::create_symlink(elsewhere, file);
       },
       [&] {
         // This removes the link itself, not the file it points to, which then moves back.
         fs::remove(file);
         fs::rename(elsewhere, file);
       }},
      {"a folder in its place", [&] { fs::rename(file, elsewhere), fs::create_directory(file); },
       [&] { fs::remove(file), fs::rename(elsewhere, file); }},
      {"no file", [&] { fs::rename(file, elsewhere); }, [&] { fs::rename(elsewhere, file); }},
  };
  // Asking again after mend() shows that the refusal came from this one change and that the next
  // case starts from a working switch. The drive check must also follow the switch's present state
  // rather than an earlier answer.
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(loop_targets_allowed(file)) << c.what;
    EXPECT_FALSE(check_writable_drive("/dev/loop0", sys.sources())) << c.what;
    c.mend();
    EXPECT_TRUE(loop_targets_allowed(file)) << c.what << " (mended)";
  }
  EXPECT_FALSE(loop_targets_allowed("relative/allow-loop-devices"));
}

TEST_F(Laptop, MountPointsOfADiskIncludeItsPartitionsAndStacks) {
  // The mounts table writes the blank as \040, and the mount point has to come back decoded. The
  // argument is the kernel name, without /dev/.
  EXPECT_EQ(drive_mount_points("mmcblk0", sys.sources()),
            std::vector<std::string>{"/media/pilot/BOOT FS"});
  // "/" is reached through the stack: /dev/mapper/vg-root is dm-0 by its dm/name file, dm-0 has
  // sda2 as its slave, and sda2 belongs to sda.
  EXPECT_EQ(drive_mount_points("sda", sys.sources()), (std::vector<std::string>{"/", "/boot/efi"}));
  EXPECT_TRUE(drive_mount_points("sdb", sys.sources()).empty());
}

TEST(WholeDiskName, OnlyDevPathsOfWholeDisks) {
  FakeSystem sys;
  sys.disk("sda", kSata, 10, false);
  sys.partition("sda", "sda1");
  sys.disk("mmcblk0", mmc_path(0), 10, false);
  auto root = sys.sys();
  EXPECT_EQ(whole_disk_name("/dev/sda", root), "sda");
  EXPECT_EQ(whole_disk_name("/dev/mmcblk0", root), "mmcblk0");
  // A bare existence test under block/ would not do: "/dev/" leaves an empty name and "/dev/.."
  // leads to the sysfs root, and both of those paths exist. sda1 has an entry under class/block
  // but none under block.
  for (const char* bad :
       {"/dev/sda1", "/dev/sdb", "/dev/", "/dev/../dev/sda", "/dev/sda/", "/dev//sda", "dev/sda",
        "/DEV/sda", "/dev/ sda", "sda", "/dev/..", "\\\\.\\PhysicalDrive1", ""}) {
    EXPECT_EQ(whole_disk_name(bad, root), std::nullopt) << bad;
  }
}

// Each way the running system can sit on a USB card reader marks it as the system disk.
struct StackCase {
  const char* what;
  // Runs inside the test body once both readers and their partitions exist, so it may mount, stack
  // or swap on sdb1, sdb2 or sdb directly.
  std::function<void(FakeSystem&)> setup;
};

class SystemDisk : public ::testing::TestWithParam<StackCase> {};

TEST_P(SystemDisk, IsMarkedAndNeverRemovable) {
  FakeSystem sys;
  sys.disk("sdb", usb_path(2), 62333952, true, {{"vendor", "Generic-"}, {"model", "Reader"}});
  sys.partition("sdb", "sdb1");
  sys.partition("sdb", "sdb2");
  // The control: a second removable reader that must stay unmarked whatever the case does to sdb.
  sys.disk("sdc", usb_path(3), 62333952, true, {{"model", "Other Reader"}});
  sys.partition("sdc", "sdc1");
  sys.mount("/dev/sdc1", "/media/data");  // an ordinary mount does not make a system disk
  GetParam().setup(sys);

  EXPECT_EQ(system_disks(sys.sources()).count("sdb"), 1u);
  EXPECT_EQ(system_disks(sys.sources()).count("sdc"), 0u);
  auto drives = enumerate_drives(sys.sources());
  // Guards the indexing below, where sdb sorts before sdc. It also shows that the dm, md and loop
  // devices some cases add are not listed as drives.
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_TRUE(drives[0].system);
  // The sysfs flag is 1 for this reader; being the system disk overrides it.
  EXPECT_FALSE(drives[0].removable);
  EXPECT_FALSE(drives[1].system);
  EXPECT_TRUE(drives[1].removable);
}

// Gives the real device number of the file system holding p. FakeSystem::devnum() then maps that
// number to a fake partition, so a lookup that starts from a real file ends in the fake tree.
dev_t device_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_dev;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, SystemDisk,
    ::testing::Values(
        StackCase{"RootOnPartition", [](FakeSystem& s) { s.mount("/dev/sdb2", "/"); }},
        StackCase{"BootOnWholeDisk", [](FakeSystem& s) { s.mount("/dev/sdb", "/boot"); }},
        StackCase{"EspByUuidLink",
                  [](FakeSystem& s) {
                    // The relative link resolves to dev/sdb1 under the fake root, where a plain
                    // file stands for the device node. The by-uuid path has to be looked up in
                    // that folder, not in the machine's own /dev.
                    std::filesystem::create_directories(s.root() / "dev" / "disk" / "by-uuid");
                    FakeSystem::write(s.root() / "dev" / "sdb1", "");
                    std::filesystem::create_symlink(
                        "../../sdb1", s.root() / "dev" / "disk" / "by-uuid" / "AB-CD");
                    s.mount("/dev/disk/by-uuid/AB-CD", "/boot/efi");
                  }},
        StackCase{"RootOnLuksOverLvm",
                  [](FakeSystem& s) {
                    // Two layers must be walked: root_crypt is dm-1, which lies on dm-0, which
                    // lies on sdb2.
                    s.disk("dm-0", "virtual", 100, false);
                    s.disk("dm-1", "virtual", 100, false);
                    FakeSystem::write(s.sys() / "block" / "dm-1" / "dm" / "name", "root_crypt\n");
                    s.stack("dm-0", "sdb2");
                    s.stack("dm-1", "dm-0");
                    s.mount("/dev/mapper/root_crypt", "/");
                  }},
        StackCase{"RootOnRaid",
                  [](FakeSystem& s) {
                    s.disk("md0", "virtual", 100, false);
                    s.stack("md0", "sdb1");
                    s.mount("/dev/md0", "/");
                  }},
        StackCase{"SwapPartition", [](FakeSystem& s) { s.swap("/dev/sdb1"); }},
        StackCase{"SwapFileOnTheDisk",
                  [](FakeSystem& s) {
                    // The file must exist before device_of() can stat it. The swaps row holds its
                    // path with the blank as \040, so it has to be decoded before the file and
                    // then its device number are found.
                    auto file = s.root() / "swap file";
                    FakeSystem::write(file, "");
                    s.devnum(device_of(file), "sdb2");
                    s.swap((s.root() / "swap\\040file").string());
                  }},
        StackCase{"BootOnLoopBackedByAFileOnTheDisk",
                  [](FakeSystem& s) {
                    // The chain runs from the mount to loop3, through backing_file to a real file,
                    // and by that file's device number to sdb1.
                    auto file = s.root() / "boot.img";
                    FakeSystem::write(file, "");
                    s.devnum(device_of(file), "sdb1");
                    s.disk("loop3", "virtual", 100, false);
                    FakeSystem::write(s.sys() / "block" / "loop3" / "loop" / "backing_file",
                                      file.string());
                    s.mount("/dev/loop3", "/boot");
                  }},
        StackCase{"RootAsDevRoot",
                  [](FakeSystem& s) {
                    // /dev/root matches no block device in the tree, so the disk is found from the
                    // device number of the real "/" instead.
                    s.devnum(device_of("/"), "sdb2");
                    s.mount("/dev/root", "/");
                  }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vexmora
