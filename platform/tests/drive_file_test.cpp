/*
 * Checks on real loop devices that only an offered drive can be opened, that opening unmounts it,
 * holds it exclusively and clears its layout, and that DriveFile behaves as a plain byte-addressed
 * file on top of direct I/O. The DriveFile tests keep a model of the drive's bytes in memory,
 * apply each successful write to both, and compare the model with the loop device's backing file
 * after a sync. Tests that set up loop devices need root.
 */
#include "vexmora/platform/drive_file.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sysfs.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora_test/loop_switch.hpp"

#include "vexmora_test/files.hpp"
#include "vexmora_test/loop_device.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

using test::files::LoopDevice;
using test::files::read_bytes;

using test::shell::output_of;

bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/mounts");
  std::string source, target, rest;
  // getline consumes the rest of each entry, so the next pass starts at a new line. The kernel
  // writes a blank in a path as "\040", so the comparison works for folders without blanks.
  while (in >> source >> target && std::getline(in, rest)) {
    if (target == dir) return true;
  }
  return false;
}

TEST(OpenPhysicalDrive, UnmountsOpensExclusivelyAndClearsTheLayout) {
  VEXMORA_NEEDS_ROOT("loop devices, the loop switch and mount");
  test::files::LoopSwitchOn allow;
  ASSERT_TRUE(allow.on());
  constexpr std::uint64_t kSize = 64 << 20;
  LoopDevice disk(kSize, "-P");
  ASSERT_TRUE(disk.ok()) << disk.error();
  // Creates a GPT with a 16 MiB partition and a second one over the rest. The echoed status is
  // that of partx, and a message from it would also break the comparison with "0".
  ASSERT_EQ(
      output_of(fmt::format("printf 'label: gpt\\n,16M\\n,\\n' | sfdisk -q {} >/dev/null 2>&1; "
                            "partx -a {} 2>&1; echo $?",
                            disk.device(), disk.device())),
      "0");
  std::string part = disk.device() + "p1";
  auto part_sysfs = std::filesystem::path("/sys/block") / disk.name() / (disk.name() + "p1");
  // The partition has to be there first, or its absence after the open would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(part_sysfs));

  std::string mount_dir = (disk.dir() / "mnt").string();
  std::filesystem::create_directory(mount_dir);
  // Some environments cannot mount from a loop partition. The outcome is only noted here, so the
  // checks that do not depend on it still run.
  bool mounted =
      output_of(fmt::format("mkfs.ext4 -q {} >/dev/null 2>&1 && mount {} '{}' 2>&1 && echo ok",
                            part, part, mount_dir)) == "ok";

  auto drive = open_physical_drive(disk.device());
  ASSERT_TRUE(drive) << drive.error();
  EXPECT_EQ((*drive)->size(), kSize);
  // Seeking to the end returns the size, and the following seek by zero shows that the position
  // really moved there.
  EXPECT_EQ((*drive)->seek(SeekOrigin::End, 0).value(), kSize);
  EXPECT_EQ((*drive)->seek(SeekOrigin::Current, 0).value(), kSize);

  // Exclusive: neither this layer nor anyone else gets the disk a second time.
  auto second = open_physical_drive(disk.device());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), fmt::format("Failed to open {} for read/write: Device or resource busy "
                                        "(os error 16)",
                                        disk.device()));
  // On a block device O_EXCL without O_CREAT fails while someone else holds the device
  // exclusively, even for reading.
  UniqueFd fd(::open(disk.device().c_str(), O_RDONLY | O_EXCL));
  EXPECT_FALSE(fd.valid());

  // The tables at both ends are zero and the kernel dropped the partitions.
  auto bytes = read_bytes(disk.file());
  ASSERT_EQ(bytes.size(), kSize);
  auto zero = [](auto first, auto last) {
    return std::all_of(first, last, [](std::uint8_t b) { return b == 0; });
  };
  // GPT keeps its main table at the start and a backup at the end, so clearing only the first
  // megabyte would let tools restore the old layout.
  EXPECT_TRUE(zero(bytes.begin(), bytes.begin() + (1 << 20)));
  EXPECT_TRUE(zero(bytes.end() - (1 << 20), bytes.end()));
  EXPECT_FALSE(std::filesystem::exists(part_sysfs));
  EXPECT_NE(output_of(fmt::format("sfdisk -d {} >/dev/null 2>&1; echo $?", disk.device())), "0");

  // Skipped only now, after everything that does not need the mount has been checked.
  if (!mounted) {
    GTEST_SKIP() << "no filesystem could be mounted from a loop partition here";
  }
  EXPECT_FALSE(mounted_at(mount_dir));
}

TEST(OpenPhysicalDrive, RefusesWhatIsNoOfferedTarget) {
  VEXMORA_NEEDS_ROOT("loop devices and the loop switch");
  LoopDevice disk(1 << 20);
  ASSERT_TRUE(disk.ok());
  // Loop devices are no removable drives unless the loop switch says so.
  EXPECT_EQ(open_physical_drive(disk.device(), {.loop_switch = disk.dir() / "no-switch"}).error(),
            fmt::format("Target disk {} is not a valid removable device", disk.device()));
  test::files::LoopSwitchOn allow;
  ASSERT_TRUE(allow.on());
  // These are the machine's own system disks, so the call has to refuse them before it clears
  // anything.
  for (auto root : system_disks()) {
    EXPECT_EQ(open_physical_drive("/dev/" + root).error(),
              fmt::format("Target disk /dev/{} is not a valid removable device", root));
  }
  // A partition, a device that does not exist, a path with ".." and a bare name are turned down as
  // ids, with a different message from that for a whole disk that is not offered.
  for (std::string bad : {disk.device() + "p1", std::string("/dev/nosuch0"),
                          "/dev/../dev/" + disk.name(), disk.name()}) {
    EXPECT_EQ(open_physical_drive(bad).error(), "Invalid physical drive id: " + bad);
  }
  EXPECT_EQ(read_bytes(disk.file()), std::vector<std::uint8_t>(1 << 20, 0));
}

TEST(SystemDisks, TheRealRootDiskIsOneAndNeverOffered) {
  auto system = system_disks();
  // Without this an empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(system.empty());
  for (const auto& d : enumerate_drives()) {
    // Dropping five characters removes "/dev/", so "/dev/sda" is looked up as "sda".
    if (system.contains(d.path.substr(5))) {
      EXPECT_TRUE(d.system) << d.path;
      EXPECT_FALSE(is_offered_drive(d)) << d.path;
    }
  }
}

// Applies the same writes and reads to the drive and to a model of its bytes.
class DriveFileTest : public ::testing::Test {
 protected:
  // Ends off the 4096-byte grid, as a drive of 512-byte sectors may.
  static constexpr std::uint64_t kSize = (1 << 20) + 3 * 512;

  void SetUp() override {
    VEXMORA_NEEDS_ROOT("loop devices");
    ASSERT_TRUE(disk.ok());
    // O_DIRECT demands aligned offsets, lengths and memory, so the odd requests in these tests
    // succeed only if DriveFile aligns them itself.
    int fd = ::open(disk.device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    drive = std::make_unique<DriveFile>(fd, disk.device(), kSize);
    // Start from a known pattern on the medium.
    std::mt19937 rng(7);
    for (auto& b : model) b = static_cast<std::uint8_t>(rng());
    // Opening for both input and output keeps the file's size; output alone would cut it to zero
    // under the loop device. The temporary stream closes, and so flushes, at the end of the
    // statement.
    std::ofstream(disk.file(), std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(kSize));
  }

  std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }

  LoopDevice disk{kSize};
  // Declared after the disk and so destroyed before it, which ends the drive's use of the loop
  // device first.
  std::unique_ptr<DriveFile> drive;
  std::vector<std::uint8_t> model = std::vector<std::uint8_t>(kSize);
  std::mt19937 rng{11};
};

TEST_F(DriveFileTest, UnalignedWritesPatchOnlyTheirBytes) {
  struct Op {
    std::uint64_t at;
    std::size_t length;
    std::size_t memory_offset;  // the caller's buffer need not be aligned either
  };
  // kSize is 256 sectors of 4096 bytes plus a tail of 1536. The write at 20001 is 12305 bytes long
  // and ends at 32306, so it touches sectors 4 to 7 with the first and last only in part. The one
  // at (1 << 20) - 2 puts 2 bytes into the last full sector and 998 into the tail.
  const Op ops[] = {
      {0, 4096, 0},               // aligned sector
      {8192, 4096, 1},            // aligned offset, unaligned memory
      {100, 100, 0},              // inside one sector
      {4000, 100, 0},             // across a boundary: both edge sectors kept
      {12287, 2, 3},              // the last byte of one sector and the first of the next
      {20001, 3 * 4096 + 17, 0},  // several sectors, both edges odd
      {40960, 4096 * 5 + 1, 5},   // aligned start, odd end
      {kSize - 1, 1, 0},          // the last byte, in the sector cut short by the end
      {kSize - 700, 700, 0},      // up to the end exactly
      {(1 << 20) - 2, 1000, 1},   // across the last full sector into the short one
  };
  for (const auto& op : ops) {
    auto data = pattern(op.length + op.memory_offset);
    // The data is made longer by the offset and the span starts inside it, which shifts the memory
    // address while the length stays as listed.
    std::span<const std::uint8_t> part(data.data() + op.memory_offset, op.length);
    ASSERT_EQ(drive->seek(SeekOrigin::Start, static_cast<std::int64_t>(op.at)).value(), op.at);
    auto n = drive->write(part);
    ASSERT_TRUE(n) << op.at << ": " << n.error().text;
    EXPECT_EQ(*n, op.length);
    // The position moves by the bytes asked for, even where whole sectors have to be rewritten
    // underneath.
    EXPECT_EQ(drive->seek(SeekOrigin::Current, 0).value(), op.at + op.length);
    std::copy(part.begin(), part.end(), model.begin() + static_cast<std::ptrdiff_t>(op.at));
  }
  ASSERT_TRUE(drive->sync());
  // The whole medium is compared, so damage to bytes next to a write shows too. A plain true or
  // false keeps a mismatch from printing a megabyte of numbers.
  EXPECT_TRUE(read_bytes(disk.file()) == model);
}

TEST_F(DriveFileTest, ReadsAtAnyOffsetAndZerosPastTheEnd) {
  struct Op {
    std::uint64_t at;
    std::size_t length;
    std::size_t memory_offset;
  };
  const Op ops[] = {
      {0, 4096, 0},    {4096, 8192, 3},     {1, 1, 0},          {4095, 2, 0},
      {777, 70000, 1}, {kSize - 10, 10, 0}, {kSize - 5, 20, 0}, {kSize + 100, 9000, 0},
  };
  for (const auto& op : ops) {
    // The filler differs from zero, so zeros found past the end must have been put there by the
    // read.
    std::vector<std::uint8_t> buf(op.length + op.memory_offset, 0xEE);
    std::span<std::uint8_t> part(buf.data() + op.memory_offset, op.length);
    ASSERT_TRUE(drive->seek(SeekOrigin::Start, static_cast<std::int64_t>(op.at)));
    auto n = drive->read(part);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, op.length);
    std::vector<std::uint8_t> expected(op.length, 0);
    // The read at kSize - 5 for 20 bytes expects 5 bytes of the model and 15 zeros; the one
    // starting past the end expects zeros alone.
    for (std::size_t i = 0; i < op.length && op.at + i < kSize; ++i) expected[i] = model[op.at + i];
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin())) << "read at " << op.at;
    // Reading past the end still counts in full, so the position can come to lie beyond the
    // drive's size.
    EXPECT_EQ(drive->seek(SeekOrigin::Current, 0).value(), op.at + op.length);
  }
}

TEST_F(DriveFileTest, WritesStopAtTheEndAndSeeksStayNonNegative) {
  auto data = pattern(20);
  // Ten bytes remain, so a write of 20 is cut to 10. The next one, starting exactly at the end,
  // has to fail and not return zero.
  ASSERT_TRUE(drive->seek(SeekOrigin::End, -10));
  EXPECT_EQ(drive->write(data).value(), 10u);  // cut short at the end
  std::copy_n(data.begin(), 10, model.end() - 10);
  auto past = drive->write(data);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text, kWritePastEndText);
  EXPECT_FALSE(past.error().interrupted());
  EXPECT_EQ(drive->stream_position().value(), kSize);

  ASSERT_TRUE(drive->seek(SeekOrigin::Start, 3));
  // This target works out to -1, as does 3 - 4 below. Both must fail and leave the position at 3.
  auto negative = drive->seek(SeekOrigin::End, -static_cast<std::int64_t>(kSize) - 1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(negative.error().text, kNegativeSeekText);
  EXPECT_FALSE(drive->seek(SeekOrigin::Current, -4));
  EXPECT_EQ(drive->stream_position().value(), 3u);
  // Asking for the length must not move the position either, which the repeated check confirms.
  EXPECT_EQ(drive->stream_length().value(), kSize);
  EXPECT_EQ(drive->stream_position().value(), 3u);

  // Whole-buffer writes fail rather than spin at the end.
  ASSERT_TRUE(drive->seek(SeekOrigin::End, -4));
  // Four bytes fit before the end and stay written although the call as a whole fails, so the
  // model takes them over as well.
  EXPECT_FALSE(drive->write_all(data));
  std::copy_n(data.begin(), 4, model.end() - 4);
  ASSERT_TRUE(drive->sync());
  EXPECT_TRUE(read_bytes(disk.file()) == model);
}

}  // namespace
}  // namespace vexmora

// The engine's transfers in flight: pieces written and read back at their offsets from threads
// of their own at once, the short sector at the end among them, and the stream's position left
// where it was.
TEST_F(DriveFileTest, PositionalTransfersFromSeveralThreadsAtOnce) {
  // An arbitrary position that the transfers below must neither use nor change.
  ASSERT_TRUE(drive->seek(SeekOrigin::Start, 123));
  // Pieces of 256 KiB divide the drive into four full ones and a last one of 1536 bytes.
  constexpr std::size_t kPiece = 256 * 1024;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pieces;
  for (std::uint64_t at = 0; at < kSize; at += kPiece)
    pieces.emplace_back(at, pattern(std::min<std::uint64_t>(kPiece, kSize - at)));
  auto all = [&](auto transfer) {
    std::vector<std::thread> threads;
    // Each thread refers to its own element of pieces. The list is not changed while they run, and
    // all of them are joined before the lambda returns.
    for (auto& p : pieces) threads.emplace_back([&] { transfer(p.first, p.second); });
    for (auto& t : threads) t.join();
  };
  // Atomic because several threads may count at once. The count covers the writes and the reads
  // and is checked once, at the end.
  std::atomic<int> failures = 0;
  all([&](std::uint64_t at, const std::vector<std::uint8_t>& data) {
    auto n = drive->write_at(at, data);
    if (!n || *n != data.size()) ++failures;
  });
  for (auto& [at, data] : pieces)
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  ASSERT_TRUE(drive->sync());
  EXPECT_TRUE(read_bytes(disk.file()) == model);
  all([&](std::uint64_t at, const std::vector<std::uint8_t>& data) {
    // Every thread reads into a buffer of its own, so any mix-up between transfers shows as wrong
    // data.
    std::vector<std::uint8_t> back(data.size());
    auto n = drive->read_at(at, back);
    if (!n || *n != data.size() || back != data) ++failures;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(drive->stream_position().value(), 123u);
}
