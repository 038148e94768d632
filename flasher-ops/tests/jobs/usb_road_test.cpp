/*
 * Drives flash_over_usb from an image file to a simulated board, then checks what landed on the
 * storage, which messages were sent and which commands the board received. The fixture builds a
 * real partitioned card image with system tools, points the road's folders into a private root and
 * records the image's digest; a test then adds a board, calls flash() and compares storage,
 * leftover files and board mode. Cancelling and unplugging are triggered from the board's command
 * hook at chosen sector addresses. Options have to be set before flash(), which passes options_ on
 * as it stands at that moment.
 */
#include "vexmora/flasher-ops/jobs/usb_road.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "jobs/message_recorder.hpp"
#include "simulated_board.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora_test/bytes.hpp"
#include "vexmora_test/digest.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = vexmora::usb::sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t kBootStart = 2048;     // sectors
constexpr std::uint64_t kBootSectors = 32768;  // 16 MiB FAT16
constexpr std::uint64_t kRootStart = kBootStart + kBootSectors;
constexpr std::uint64_t kRootSectors = 4096;
// In numbers: root starts at sector 2048 + 32768 = 34816 and the image ends at sector 38912, which
// is 19922944 bytes. That fits the 32 MiB storages but not the 16 MiB one of the too-small case,
// whose error text quotes this size as 19.9 MB.
constexpr std::uint64_t kImageBytes = (kRootStart + kRootSectors) * 512;
constexpr std::uint64_t kBootOffset = kBootStart * 512;
constexpr std::uint64_t kBootBytes = kBootSectors * 512;

using test::byte_data::pattern;
using test::byte_data::sha256_hex;
using test::files::write_bytes;
using test::shell::q;
using test::shell::run;

// The default length reads to the end of the file. A short last read still hands over its bytes
// through gcount before the failed stream ends the loop, so a file shorter than `length` gives
// fewer bytes, and one that cannot be opened gives none.
Bytes read_bytes(const fs::path& p, std::uint64_t offset = 0, std::uint64_t length = ~0ull) {
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  Bytes out;
  char buf[65536];
  while (length > 0 && f) {
    f.read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(length, sizeof buf)));
    auto got = static_cast<std::uint64_t>(f.gcount());
    out.insert(out.end(), buf, buf + got);
    length -= got;
  }
  return out;
}

// An MBR image by sfdisk: a FAT16 boot partition by mkfs.vfat holding config.txt, and a patterned
// Linux partition.
void make_card_image(const fs::path& path) {
  write_bytes(path, Bytes(kImageBytes, 0));
  auto r = run(fmt::format(
      "printf 'label: dos\\nstart={},size={},type=c\\nstart={},size={},type=83\\n' | {} -q {}",
      kBootStart, kBootSectors, kRootStart, kRootSectors, test::tools::find("sfdisk"), q(path)));
  ASSERT_EQ(r.status, 0) << r.output;
  // mkfs.vfat takes the offset in sectors but the size in 1 KiB blocks, hence 32768 / 2 = 16384.
  r = run(fmt::format("{} -F 16 --offset {} {} {}", test::tools::find("mkfs.vfat"), kBootStart,
                      q(path), kBootSectors / 2));
  ASSERT_EQ(r.status, 0) << r.output;
  auto config = path.parent_path() / "config.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before mcopy
  // reads it.
  std::ofstream(config) << "arm_64bit=1\n";
  // mtools wants the partition's offset in bytes after the @@, here 2048 * 512 = 1048576.
  r = run(fmt::format("mcopy -i {}@@{} {} ::config.txt", q(path), kBootOffset, q(config)));
  ASSERT_EQ(r.status, 0) << r.output;
  fs::remove(config);
  // Opening for reading and writing keeps the contents; an output-only open would truncate the
  // partitions made above.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // A pattern instead of zeros makes a skipped or misplaced root block show up when the storage is
  // compared.
  auto fill = pattern(kRootSectors * 512, 5);
  f.seekp(static_cast<std::streamoff>(kRootStart * 512));
  f.write(reinterpret_cast<const char*>(fill.data()), static_cast<std::streamsize>(fill.size()));
}

using test::jobs::Recorder;

const SocTableEntry* rk356x() {
  return soc_for_key("rk356x");
}

// A private root with the flasher temp folder, an image cache and an application cache; a
// simulated bus; and the card image outside the cache.
class UsbRoad : public testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vx-usbroad");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "cache" / "images");
    fs::create_directories(root_ / "user");
    image_ = root_ / "user" / "card.img";
    make_card_image(image_);
    // Taken before any flash, so that expect_user_image_unchanged can tell whether a run wrote to
    // the user's own file.
    image_digest_ = sha256_hex(read_bytes(image_));
    options_.session.host = &bus_;
    options_.session.cache_dir = [this]() -> Result<fs::path> { return root_ / "cache"; };
    // Keeps real waiting short; the deadline test replaces it together with the clock.
    options_.session.retry_pause = 5ms;
    options_.temp_dir = [this]() -> Result<fs::path> { return root_ / "tmp"; };
    options_.image_cache_dir = [this]() -> Result<fs::path> { return root_ / "cache" / "images"; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // The storage is handed over by path, so a test can read the file back after the flash and
  // attach several boards to it in turn.
  std::shared_ptr<sim::SimulatedBoard> add_board(const sim::TempFile& storage,
                                                 sim::Mode mode = sim::Mode::Loader) {
    return bus_.add_board(
        {.product_id = rk356x()->product_id, .storage = storage.path(), .mode = mode});
  }

  // Without a sink of its own a test gets recorder_, whose messages it can inspect afterwards.
  // stop_ is shared with the road, which lets a board hook cancel a run in progress.
  RoadResult flash(const fs::path& image, RoadFigures& stats, FlashJobSink sink = nullptr,
                   const std::string& target = "usb:rk356x", ProvisionConfig config = {}) {
    return flash_over_usb(image.string(), target, sink ? sink : recorder_.sink(), config, stop_,
                          stats, options_);
  }

  // A test loader in the loader folder, and a SoC table whose rk356x row carries its digest.
  void use_test_loader() {
    auto loader = sim::make_loader_file(
        {{.code = 0x471, .data = pattern(3000, 1)}, {.code = 0x472, .data = pattern(7000, 2)}});
    // The change is made to a copy of the row, not to the table. The lookup below hands out a
    // pointer to this copy, so it has to live in the fixture and not in this function.
    soc_ = *rk356x();
    loader_digest_ = sha256_hex(loader);
    soc_.loader_sha256 = loader_digest_;
    options_.soc_for_key = [this](std::string_view key) {
      return key == soc_.key ? &soc_ : nullptr;
    };
    fs::create_directories(root_ / "cache" / "loaders");
    // File name and digest both follow from the row and the bytes built above, so other loader
    // parts need no further edit.
    write_bytes(root_ / "cache" / "loaders" / std::string(soc_.loader_file), loader);
  }

  // The road's working copy. Tests expect it to be gone after a failed or cancelled run as well as
  // after a successful one.
  fs::path temporary() const { return root_ / "tmp" / "vexmora-image.img"; }

  // Keeps the order of the board's command log. An empty result is how tests prove that something
  // was not sent, such as a read-back or a reset.
  static std::vector<usb::CommandBlock> of_opcode(const sim::SimulatedBoard& board,
                                                  std::uint8_t opcode) {
    std::vector<usb::CommandBlock> out;
    for (const auto& c : board.commands()) {
      if (c.opcode == opcode) out.push_back(c);
    }
    return out;
  }

  // The board holds the image: the same bytes outside the boot partition, a boot partition that
  // fsck.fat accepts and that still carries the image's files.
  void expect_board_holds_image(const fs::path& storage) {
    auto image = read_bytes(image_);
    // The storage is larger than the image, so only the image's length is read. The size check has
    // to end the function on failure, because the iterator ranges below assume two buffers of full
    // length.
    auto board = read_bytes(storage, 0, kImageBytes);
    ASSERT_EQ(board.size(), image.size());
    // Customising may rewrite the boot partition, so only the ranges around it are compared byte
    // for byte: 0 to 1 MiB here and 17 to 19 MiB below.
    EXPECT_TRUE(std::equal(board.begin(), board.begin() + kBootOffset, image.begin()))
        << "partition table";
    EXPECT_TRUE(std::equal(board.begin() + kBootOffset + kBootBytes, board.end(),
                           image.begin() + kBootOffset + kBootBytes))
        << "root partition";
    auto boot = root_ / "boot.fat";
    write_bytes(boot, Bytes(board.begin() + kBootOffset, board.begin() + kBootOffset + kBootBytes));
    // With -n fsck.fat repairs nothing, so damage to the file system ends in a non-zero status
    // instead of being mended.
    auto fsck = run(test::tools::find("fsck.fat") + " -n " + q(boot));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    auto config = run(fmt::format("mtype -i {}@@{} ::config.txt", q(storage), kBootOffset));
    EXPECT_EQ(config.status, 0) << config.output;
    EXPECT_EQ(config.output, "arm_64bit=1\n");
  }

  void expect_user_image_unchanged() { EXPECT_EQ(sha256_hex(read_bytes(image_)), image_digest_); }

  fs::path root_;
  fs::path image_;
  std::string image_digest_;
  sim::SimulatedBus bus_;
  UsbRoadOptions options_;
  // GoogleTest builds a new fixture for each test, so a flag raised by the cancel test does not
  // reach the others.
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  Recorder recorder_;
  std::string loader_digest_;
  SocTableEntry soc_;
};

}  // namespace

TEST_F(UsbRoad, BoardInLoaderModeGetsTheImageAndIsRestarted) {
  sim::TempFile storage(32 << 20);
  auto board = add_board(storage);
  // A stale working copy of an earlier run goes before the new one is made.
  write_bytes(temporary(), Bytes(100, 1));
  RoadFigures stats;
  auto result = flash(image_, stats);
  ASSERT_TRUE(result) << result.error();
  // No daemon package was configured, so success carries no outcome for one.
  EXPECT_EQ(*result, std::nullopt);

  expect_board_holds_image(storage.path());
  expect_user_image_unchanged();
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(stats,
            (RoadFigures{
                .decompress_ms = std::nullopt, .image_bytes = kImageBytes, .compressed = false}));

  // The order counts: the working copy is customised before the device phase starts.
  EXPECT_EQ(recorder_.marks(), (std::vector<std::string>{"customize", "device"}));
  auto writing = recorder_.of(FlashMessageKind::Writing);
  ASSERT_FALSE(writing.empty());
  // Progress has to end at the image's size, not at the larger size of the storage.
  EXPECT_EQ(writing.back().done, kImageBytes);
  EXPECT_EQ(writing.back().total, kImageBytes);
  EXPECT_EQ(writing.back().percent, 100.0);
  EXPECT_EQ(recorder_.of(FlashMessageKind::Customizing).size(), 1u);
  EXPECT_TRUE(recorder_.of(FlashMessageKind::Verifying).empty()) << "never read back";
  EXPECT_TRUE(of_opcode(*board, usb::kOpReadSectors).empty()) << "never read back";

  auto resets = of_opcode(*board, usb::kOpReset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].subcode, usb::kResetRestart);
  EXPECT_EQ(board->mode(), sim::Mode::Running);
}

TEST_F(UsbRoad, BoardInMaskromGetsTheLoaderAndAnXzImageIsUnpackedStraightIntoTheWorkingCopy) {
  // Has to come before flash(): the loader for a maskrom board is checked against the digest in
  // the row that this call installs.
  use_test_loader();

  // -k keeps card.img, which the comparison after the flash still reads. The upper-case name shows
  // that the extension is recognised in either case.
  ASSERT_EQ(
      run("cd " + q(root_ / "user") + " && xz -T1 -1 -k card.img && mv card.img.xz CARD.IMG.XZ")
          .status,
      0);
  sim::TempFile storage(32 << 20);
  auto board = add_board(storage, sim::Mode::Maskrom);
  RoadFigures stats;
  auto result = flash(root_ / "user" / "CARD.IMG.XZ", stats);
  ASSERT_TRUE(result) << result.error();

  // These are the 0x471 and 0x472 parts made by use_test_loader, so index 1 is the 7000-byte one.
  ASSERT_EQ(board->loader_entries().size(), 2u);
  EXPECT_TRUE(board->loader_entries()[1].crc_ok);
  expect_board_holds_image(storage.path());
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(stats.compressed);
  EXPECT_TRUE(stats.decompress_ms.has_value());
  EXPECT_EQ(stats.image_bytes, kImageBytes);
  auto unpacking = recorder_.of(FlashMessageKind::Decompressing);
  // At least two messages mean that progress is reported along the way, and the last one counts
  // unpacked bytes, not those of the archive.
  ASSERT_GE(unpacking.size(), 2u);
  EXPECT_EQ(unpacking.back().done, kImageBytes);
  EXPECT_TRUE(fs::is_empty(root_ / "cache" / "images")) << "an image outside the cache";
  EXPECT_EQ(board->mode(), sim::Mode::Running);
}

TEST_F(UsbRoad, CompressedImageInTheCacheIsUnpackedOnceAndTheSlotIsFreeBeforeCustomising) {
  auto cache = root_ / "cache" / "images";
  ASSERT_EQ(run("gzip -1 -c " + q(image_) + " > " + q(cache / "card.img.gz")).status, 0);
  sim::TempFile storage(32 << 20);
  std::vector<bool> slot_free_at_customize;
  auto sink = recorder_.sink([&](const FlashJobMessage& m) {
    if (m.kind == FlashMessageKind::PhaseMark &&
        std::get<PhaseMarkPayload>(m.payload).name == "customize") {
      // A successful try takes the slot, so it is given back at once; otherwise the probe itself
      // would hold it for the rest of the run and the next pass.
      bool free = flash_slot().try_acquire();
      if (free) flash_slot().release();
      slot_free_at_customize.push_back(free);
    }
  });

  // The first pass unpacks card.img.gz to card.img beside it. The second finds that copy, so
  // decompress_ms stays empty while compressed is still true.
  for (bool first : {true, false}) {
    // Each pass needs a new board, because a successful flash leaves the old one in Running mode.
    auto board = add_board(storage);
    RoadFigures stats;
    // A hostname makes the customisation change the working copy, never the cache's copy.
    auto result =
        flash(cache / "card.img.gz", stats, sink, "usb:rk356x", ProvisionConfig{.hostname = "d"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(stats.decompress_ms.has_value(), first);
    EXPECT_TRUE(stats.compressed);
    EXPECT_EQ(sha256_hex(read_bytes(cache / "card.img")), image_digest_)
        << "the cache's copy stays";
    EXPECT_FALSE(fs::exists(temporary()));
    expect_board_holds_image(storage.path());
  }
  // Two entries for two passes also show that the customize mark is sent once per run.
  EXPECT_EQ(slot_free_at_customize, (std::vector<bool>{true, true}));
}

TEST_F(UsbRoad, RequestsThatFailBeforeAnythingIsWritten) {
  // 16 MiB is 16.8 MB in decimal units, below the image's 19.9 MB, so the last case gets past
  // every other check and fails on size.
  sim::TempFile small(16 << 20);
  ProvisionConfig fight{.fight_mode = true};
  // The first case has a bad target as well, so its error proves that the configuration is checked
  // before the target. The next three show that a key has to match exactly, in letter case, length
  // and trailing blanks.
  struct Case {
    std::string name;
    std::string target;
    ProvisionConfig config;
    bool small_board;
    std::string error;
  } cases[] = {
      {"fight mode is checked first", "usb:nope", fight, true,
       "Fight mode needs an SSH key, a password of at least 12 characters, or SSH turned off — the "
       "image's default login must not stay on."},
      {"upper-case key",
       "usb:RK3588",
       {},
       true,
       "usb:RK3588 is not a board this Flasher can write over USB"},
      {"short key",
       "usb:rk35",
       {},
       true,
       "usb:rk35 is not a board this Flasher can write over USB"},
      {"trailing blank",
       "usb:rk356x ",
       {},
       true,
       "usb:rk356x  is not a board this Flasher can write over USB"},
      {"no board attached",
       "usb:rk356x",
       {},
       false,
       "No RK3566/RK3568 board in USB flashing mode is connected"},
      {"board too small",
       "usb:rk356x",
       {},
       true,
       "Card too small: the image needs 19.9 MB but the board's built-in storage (16.8 MB) holds "
       "16.8 MB — use a larger card."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bus of its own keeps the boards of earlier cases out, which the case without a board
    // depends on.
    sim::SimulatedBus bus;
    options_.session.host = &bus;
    std::shared_ptr<sim::SimulatedBoard> board;
    if (c.small_board) {
      board = bus.add_board(
          {.product_id = rk356x()->product_id, .storage = small.path(), .mode = sim::Mode::Loader});
    }
    RoadFigures stats;
    auto result = flash(image_, stats, nullptr, c.target, c.config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(temporary()));
    if (board) {
      // The error has to come before the first write, and an unchanged mode means that the board
      // was not restarted either.
      EXPECT_TRUE(of_opcode(*board, usb::kOpWriteSectors).empty());
      EXPECT_EQ(board->mode(), sim::Mode::Loader);
    }
  }
  // The buses of the cases are destroyed by now, so the options go back to the fixture's bus
  // instead of keeping a dangling pointer.
  options_.session.host = &bus_;
  expect_user_image_unchanged();
}

TEST_F(UsbRoad, CancelDuringTheWriteGivesCancelledAndNoRestart) {
  sim::TempFile storage(32 << 20);
  auto board = add_board(storage);
  board->on_command = [this](const usb::CommandBlock& c, std::size_t) {
    // The flag goes up while the write at sector 4096, 2 MiB into the image, is handled. That
    // command still succeeds, so the road has to notice the flag by itself.
    if (c.opcode == usb::kOpWriteSectors && c.address == 4096) stop_->store(true);
    return sim::Fault::None;
  };
  RoadFigures stats;
  auto result = flash(image_, stats);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cancelled");
  EXPECT_TRUE(of_opcode(*board, usb::kOpReset).empty());
  EXPECT_EQ(board->mode(), sim::Mode::Loader);
  EXPECT_FALSE(fs::exists(temporary()));
  // The road writes block 0, which holds the partition table, last, so a run stopped at 2 MiB must
  // not have reached it.
  for (const auto& c : of_opcode(*board, usb::kOpWriteSectors)) {
    EXPECT_NE(c.address, 0u) << "block 0 is never written by a cancelled run";
  }
}

TEST_F(UsbRoad, BoardUnpluggedDuringTheWrite) {
  sim::TempFile storage(32 << 20);
  auto board = add_board(storage);
  board->on_command = [](const usb::CommandBlock& c, std::size_t) {
    // Sector 8192 is 4 MiB into the image, so the board vanishes with part of the image written
    // and block 0 still to come.
    return c.opcode == usb::kOpWriteSectors && c.address == 8192 ? sim::Fault::Disconnect
                                                                 : sim::Fault::None;
  };
  RoadFigures stats;
  auto result = flash(image_, stats);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write to device: Usb error: device disconnected");
  EXPECT_FALSE(fs::exists(temporary()));
  // The size is known before writing starts, so the figures keep it although the run fails.
  EXPECT_EQ(stats.image_bytes, kImageBytes);
  EXPECT_TRUE(of_opcode(*board, usb::kOpReset).empty());
}

TEST_F(UsbRoad, BoardGoneAfterASuccessfulWriteIsNotRestarted) {
  sim::TempFile storage(32 << 20);
  auto board = add_board(storage);
  // The last piece of block 0 is the road's last write; after it the bus lists nothing.
  board->on_command = [this](const usb::CommandBlock& c, std::size_t) {
    // This write still succeeds and only later listings fail, which places the fault between the
    // last write and the restart. Sector 1920 lies in the gap before the boot partition at 2048.
    if (c.opcode == usb::kOpWriteSectors && c.address == 1920) bus_.listing_error = "gone";
    return sim::Fault::None;
  };
  RoadFigures stats;
  auto result = flash(image_, stats);
  // The storage holds the complete image, yet the restart that could not be sent is enough to make
  // the result an error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The board disconnected before it could restart");
  expect_board_holds_image(storage.path());
  EXPECT_TRUE(of_opcode(*board, usb::kOpReset).empty());
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(UsbRoad, BoardThatNeverReportsStorageEndsAtTheSessionDeadline) {
  sim::TempFile storage(32 << 20);
  bus_.add_board({.product_id = rk356x()->product_id,
                  .storage = storage.path(),
                  .mode = sim::Mode::Loader,
                  .zero_storage_forever = true});
  use_test_loader();
  // A clock that moves only while the session pauses between attempts.
  auto now = std::chrono::steady_clock::now();
  const auto start = now;
  // Both callbacks share `now` by reference: each pause moves the session's clock, and the test
  // does no real waiting.
  options_.session.now = [&now] { return now; };
  options_.session.sleep = [&now](std::chrono::milliseconds d) { now += d; };
  // Eighty pauses of 250 ms make up the 20 s; the fixture's 5 ms would need 4000.
  options_.session.retry_pause = 250ms;
  RoadFigures stats;
  auto result = flash(image_, stats);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kBoardStoppedRespondingText);
  // The lower bound shows that the session used its whole deadline, the upper one that it gave up
  // soon after.
  EXPECT_GE(now - start, 20s);
  EXPECT_LT(now - start, 21s);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(UsbRoad, TheBoardGetsTheFirstBootFilesAndTheDaemonPackage) {
  auto pkg = root_ / "pkg";
  fs::create_directories(pkg / "DEBIAN");
  std::ofstream(pkg / "DEBIAN" / "control")
      << "Package: vexmorad\nVersion: 1.2.0\nArchitecture: arm64\n"
         "Maintainer: Vexmora Tests <tests@example.invalid>\nDescription: device daemon\n";
  auto deb = root_ / "vexmorad_1.2.0_arm64.deb";
  auto built = run("dpkg-deb -Znone --root-owner-group --build " + q(pkg) + " " + q(deb));
  ASSERT_EQ(built.status, 0) << built.output;
  ProvisionConfig config{.hostname = "drone-7"};
  // The digest comes from the package just built, so it matches whatever bytes dpkg-deb produced.
  config.vexmorad = VexmoradUpdate{
      .version = "1.2.0", .sha256 = sha256_hex(read_bytes(deb)), .deb = deb.string()};

  sim::TempFile storage(32 << 20);
  add_board(storage);
  RoadFigures stats;
  auto result = flash(image_, stats, nullptr, "usb:rk356x", config);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, VexmoradOutcome::added("1.2.0"));

  expect_board_holds_image(storage.path());
  // Read from the board's storage and not from the working copy, so this covers both the
  // customising and the write.
  auto user_data = run(fmt::format("mtype -i {}@@{} ::user-data", q(storage.path()), kBootOffset));
  EXPECT_EQ(user_data.status, 0) << user_data.output;
  EXPECT_NE(user_data.output.find("drone-7"), std::string::npos) << user_data.output;
  auto carried = run(fmt::format("mcopy -n -i {}@@{} ::vexmora-update/vexmorad.deb {}",
                                 q(storage.path()), kBootOffset, q(root_ / "carried.deb")));
  ASSERT_EQ(carried.status, 0) << carried.output;
  EXPECT_EQ(read_bytes(root_ / "carried.deb"), read_bytes(deb));
  expect_user_image_unchanged();
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST(UsbRoadSteps, ReportAnImageThatCannotBeOpened) {
  test::files::TempDir root;
  auto customized = customize_image_file(root / "missing.img", ProvisionConfig{});
  ASSERT_FALSE(customized);
  EXPECT_EQ(customized.error(), "Failed to open the image: No such file or directory (os error 2)");

  // The null board is enough here, because opening the image fails before the board is used.
  auto written = flash_file_to_board(root / "missing.img", nullptr, 0, ignore_flash_message());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to open the image: No such file or directory (os error 2)");
}
