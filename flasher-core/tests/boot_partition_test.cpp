/*
 * Runs the boot partition customisation on real FAT images and on an in-memory card, and checks
 * what lands there. An image built by sfdisk and mkfs.vfat is opened as a device, its first MiB is
 * handed over separately as block 0, and the result is read back through mcopy and fsck.fat, so
 * that the FAT code under test is not its own judge. The in-memory card serves where device calls
 * have to be counted or failed one by one.
 */
#include "vexmora/flasher-core/boot_partition.hpp"

#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "boot_image.hpp"
#include "boot_partition_internal.hpp"
#include "extra_boot_internal.hpp"
#include "first_boot_internal.hpp"
#include "memory_card.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/first_boot.hpp"
#include "vexmora_test/files.hpp"

namespace vexmora {
namespace {

using test::BootImage;
using test::BootImageSpec;
using test::bytes;
using test::MemoryCard;
using test::q;
using test::run;

using test::files::kMiB;

// Small FAT16 images keep these tests fast; the engine's end-to-end tests use FAT32.
BootImageSpec small_fat16(std::optional<std::string> cmdline = std::nullopt) {
  // Two sectors per cluster give 16384 / 2, a little under 8192 clusters, which is inside FAT16's
  // range of 4085 to 65524. With the boot partition at sector 2048 and 1 MiB of rootfs the whole
  // image is 10 MiB.
  return {.boot_mib = 8,
          .fat_bits = 16,
          .mkfs_options = "-s 2",
          .cmdline = std::move(cmdline),
          .rootfs_mib = 1};
}

// An image shorter than 1 MiB gives all it has.
std::vector<std::uint8_t> first_mib(const std::vector<std::uint8_t>& image) {
  return {image.begin(), image.begin() + std::min(image.size(), kMiB)};
}

// Everything of the image except the boot partition's bytes.
std::vector<std::uint8_t> outside(std::vector<std::uint8_t> image, const test::FatAt& boot) {
  // The image came by value, so the caller's copy keeps its bytes. Of a 10 MiB image with an 8 MiB
  // boot partition at 1 MiB, the first and the last MiB remain, joined.
  image.erase(image.begin() + static_cast<std::ptrdiff_t>(boot.offset),
              image.begin() + static_cast<std::ptrdiff_t>(boot.offset + boot.length));
  return image;
}

// Gives work to each kind of boot file: the script, cmdline.txt and the extra file that the fight
// mode brings.
ProvisionConfig first_run_config() {
  ProvisionConfig c;
  c.hostname = "drone-7";
  c.fight_mode = true;
  c.init_format = InitFormat::FirstRun;
  return c;
}

Status customize_file(const std::filesystem::path& image, const ProvisionConfig& config) {
  auto device = ImageFileDevice::open(image.string());
  if (!device) return fail(device.error().text);
  // Read afresh on each call, so block 0 matches what the file holds at that moment, also in a
  // second round.
  auto b0 = first_mib(test::read_bytes(image));
  return customize_boot_partition(**device, b0, config);
}

TEST(CustomizeBootPartition, NoFilesMeansTheDeviceIsNotTouched) {
  MemoryCard card(4 * kMiB);  // not even a partition table
  std::vector<std::uint8_t> block0(kMiB, 0);
  ProvisionConfig config;
  config.init_format = InitFormat::FirstRun;
  // The same all-zero block 0 fails with "parse MBR: " once there is a file to write, so success
  // here means that the empty list is noticed before the table is parsed.
  ASSERT_TRUE(customize_boot_partition(card, block0, config));
  EXPECT_TRUE(card.transfers.empty());
  EXPECT_EQ(card.count(MemoryCard::Op::Seek), 0);
  EXPECT_EQ(card.syncs, 0);
}

TEST(CustomizeBootPartition, FirstRunAddsTheCommandLineOnce) {
  const std::string args = "console=serial0,115200 root=PARTUUID=5e3da3da-02 rootwait";
  const std::string addition(kFirstRunCmdlineAddition);
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // A line break at the end is dropped before the addition, since the command line is a single
  // line. A text that holds the addition already is left as it is, its line break included.
  const Case cases[] = {
      {"line feed", args + "\n", args + addition},
      {"carriage return and line feed", args + "\r\n", args + addition},
      {"already there", args + addition + "\n", args + addition + "\n"},
      {"missing", std::nullopt, addition},
  };
  const auto config = first_run_config();
  const auto script = std::get<FirstRunPayload>(build_first_boot_files(config)).script.contents;
  const auto extra = build_extra_boot_files(config);
  ASSERT_EQ(extra.size(), 1u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootImage image(small_fat16(c.before));
    ASSERT_TRUE(image.ok());
    const auto before = image.bytes_now();
    // The second round starts from the first one's result, with cmdline.txt already extended and
    // the other files present: it must not append twice.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto r = customize_file(image.path(), config);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(image.boot().text("cmdline.txt"), c.after);
      EXPECT_EQ(image.boot().file("firstrun.sh"), script);
      EXPECT_EQ(image.boot().file(extra[0].path), extra[0].contents);
      auto fsck = image.boot().fsck();
      EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
    // Catches a write that strays into the MBR or the Linux partition, which fsck of the boot
    // partition cannot see.
    EXPECT_EQ(outside(image.bytes_now(), image.boot()), outside(before, image.boot()));
  }
}

TEST(CustomizeBootPartition, CloudInitFilesReplaceLongerOnes) {
  BootImage image(small_fat16());
  ASSERT_TRUE(image.ok());
  // Old seed files, far longer than the new ones.
  for (const char* name : {"user-data", "meta-data"}) {
    // 70,000 bytes take 69 clusters of 1 KiB. A rewrite that did not cut the file would leave old
    // bytes after the new ones, and one that lost track of the freed clusters would show in fsck
    // below.
    test::write_bytes(image.dir() / name, test::pattern(70'000, 3));
    auto r = run("mcopy -i " + image.boot().mtools() + " " + q(image.dir() / name) + " ::" + name);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  ProvisionConfig config;
  config.hostname = "drone-8";
  config.wifi = WifiConfig{"field net", "pass phrase", "DE"};
  config.init_format = InitFormat::CloudInit;
  auto payload = std::get<CloudInitPayload>(build_first_boot_files(config));
  ASSERT_EQ(payload.files.size(), 3u);

  auto r = customize_file(image.path(), config);
  ASSERT_TRUE(r) << r.error();
  for (const auto& file : payload.files)
    EXPECT_EQ(image.boot().file(file.path), file.contents) << file.path;
  // The image was made without cmdline.txt, and cloud-init must not create one the way a first run
  // does.
  EXPECT_FALSE(image.boot().file("cmdline.txt"));
  auto fsck = image.boot().fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST(CustomizeBootPartition, FailuresSayWhere) {
  const auto config = first_run_config();
  {
    // A table without a FAT partition, and a FAT partition without a file system.
    test::TempDir dir;
    auto img = dir / "disk.img";
    // The file is all zeros, so changing the partition's type to c further down yields a FAT entry
    // with no file system behind it. Sectors 2048 to 10239 end at 5 MiB, well within the 12 MiB.
    ASSERT_EQ(run("truncate -s 12M " + q(img)).status, 0);
    ASSERT_EQ(run("printf 'label: dos\\nstart=2048,size=8192,type=83\\n' | " +
                  test::tool("sfdisk") + " -q " + q(img))
                  .status,
              0);
    EXPECT_EQ(customize_file(img, config).error(), "no FAT boot partition found in image MBR");
    ASSERT_EQ(run("printf 'label: dos\\nstart=2048,size=8192,type=c\\n' | " + test::tool("sfdisk") +
                  " -q " + q(img))
                  .status,
              0);
    EXPECT_TRUE(customize_file(img, config).error().starts_with("open FAT filesystem: "));
  }
  {
    MemoryCard card(4 * kMiB);
    std::vector<std::uint8_t> zeros(kMiB, 0);
    EXPECT_TRUE(customize_boot_partition(card, zeros, config).error().starts_with("parse MBR: "));
  }
  {
    // A file whose folder does not exist.
    BootImage image(small_fat16());
    ASSERT_TRUE(image.ok());
    auto device = ImageFileDevice::open(image.path().string());
    ASSERT_TRUE(device);
    // The layers are opened by hand to reach write_boot_file with a path of the test's own.
    auto window = PartitionWindow::open(**device, image.boot().offset, image.boot().length);
    ASSERT_TRUE(window);
    auto fs = fat::FileSystem::open(*window);
    ASSERT_TRUE(fs);
    EXPECT_EQ(write_boot_file(**fs, {"nosuch/file", bytes("x")}).error(),
              "create nosuch/file: folder \"nosuch\" not found");
  }
}

// Each read, write, seek and sync of a customisation fails once: the run fails, and says in
// which step.
TEST(CustomizeBootPartition, EveryDeviceFaultFailsTheRunWithItsStep) {
  BootImage image(small_fat16("console=tty1 rootwait\n"));
  ASSERT_TRUE(image.ok());
  const auto original = image.bytes_now();
  const auto block0 = first_mib(original);
  const auto config = first_run_config();
  const std::vector<std::string> phrases = {
      "slice boot partition: ",      "open FAT filesystem: ",         "create firstrun.sh: ",
      "truncate firstrun.sh: ",      "write firstrun.sh: ",           "read cmdline.txt: ",
      "create cmdline.txt: ",        "truncate cmdline.txt: ",        "write cmdline.txt: ",
      "create vexmora-fight-mode: ", "truncate vexmora-fight-mode: ", "write vexmora-fight-mode: ",
      "close FAT filesystem: ",      "sync after customize: "};

  // A run without faults counts the calls of each kind, which bounds the loops below. They rely on
  // the customisation making the same calls for the same bytes, so that fault k is reached for
  // every k under that count.
  MemoryCard clean(original.size());
  clean.bytes = original;
  ASSERT_TRUE(customize_boot_partition(clean, block0, config));

  std::set<std::string> seen;
  using Op = MemoryCard::Op;
  for (Op op : {Op::Read, Op::Write, Op::Seek, Op::Sync}) {
    for (int k = 0; k < clean.count(op); ++k) {
      // A fresh copy each time, since the run before may have stopped halfway through its writes.
      MemoryCard card(original.size());
      card.bytes = original;
      card.fail_on(op, k);
      auto r = customize_boot_partition(card, block0, config);
      ASSERT_FALSE(r) << "fault " << static_cast<int>(op) << "/" << k << " went unnoticed";
      auto phrase = std::find_if(phrases.begin(), phrases.end(),
                                 [&](const std::string& p) { return r.error().starts_with(p); });
      ASSERT_NE(phrase, phrases.end()) << r.error();
      EXPECT_TRUE(r.error().ends_with("injected")) << r.error();
      seen.insert(*phrase);
    }
  }
  // The steps that touch the device on this image; the rest work from cached sectors.
  for (const char* step :
       {"slice boot partition: ", "open FAT filesystem: ", "create firstrun.sh: ",
        "write firstrun.sh: ", "read cmdline.txt: ", "write cmdline.txt: ",
        "close FAT filesystem: ", "sync after customize: "}) {
    // Without this the loops would still pass if the faults reached fewer steps. Phrases such as
    // those of vexmora-fight-mode are accepted above but not required here.
    EXPECT_TRUE(seen.contains(step)) << step;
  }
}

}  // namespace
}  // namespace vexmora
