#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "boot_image.hpp"
#include "engine_internal.hpp"
#include "first_boot_internal.hpp"
#include "memory_card.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-core/first_boot.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"
#include "vexmora_test/root.hpp"

using namespace vexmora;
using vexmora::test::MemoryCard;
using vexmora::test::MemoryImage;

namespace {

constexpr std::size_t MiB = 1 << 20;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

using Call = std::tuple<int, std::uint64_t, std::uint64_t>;

}  // namespace

TEST(Engine, ProgressSequenceOfAVerifiedThreeMiBImage) {
  MemoryCard card(8 * MiB);
  MemoryImage image(pattern(3 * MiB));
  std::vector<Call> calls;
  auto r = write_image_to_device(
      card, image, {3 * MiB, true},
      [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) { calls.emplace_back(p, d, t); },
      nullptr);
  ASSERT_TRUE(r) << r.error();
  // Each phase opens with block 0 and closes at the image's end, with timed calls between when
  // the phase outlasts their interval (a loaded machine, the sanitizers): those never go back.
  std::vector<Call> ends;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto [phase, done, total] = calls[i];
    const bool first = i == 0 || std::get<0>(calls[i - 1]) != phase;
    const bool last = i + 1 == calls.size() || std::get<0>(calls[i + 1]) != phase;
    if (first || last) ends.push_back(calls[i]);
    if (!first) {
      EXPECT_GE(done, std::get<1>(calls[i - 1])) << "call " << i;
    }
    if (!first && !last) {
      EXPECT_EQ(total, 3 * MiB) << "call " << i;
    }
  }
  std::vector<Call> want = {{0, MiB, 3 * MiB},
                            {0, 3 * MiB, 3 * MiB},
                            {1, MiB, 3 * MiB},
                            {1, 3 * MiB, 3 * MiB},
                            {2, 0, 0}};
  EXPECT_EQ(ends, want);
  EXPECT_TRUE(std::equal(image.data.begin(), image.data.end(), card.bytes.begin()));
  // Tail wiped, block 0 written last, two syncs.
  EXPECT_TRUE(std::all_of(card.bytes.end() - MiB, card.bytes.end(), [](auto b) { return b == 0; }));
  using Span = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(card.writes.back(), Span(0, MiB));
  EXPECT_EQ(card.syncs, 2);
}

// The hashing thread is a task thread: its panic fails the task that waits for the hash, and
// this test process goes on (it would end with 101 otherwise).
TEST(HashWorker, APanicWhileHashingFailsTheTaskThatWaitsForTheHash) {
  auto engine = spawn_task("engine", [] {
    HashWorker worker([](Sha256&, std::span<const std::uint8_t>) { panic("hash state lost"); });
    const std::uint8_t chunk[4] = {1, 2, 3, 4};
    worker.submit(chunk);
    worker.wait();
    return 0;
  });
  EXPECT_EQ(engine.join().error(), "hash state lost");

  HashWorker healthy;
  healthy.submit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  healthy.submit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("c"), 1));
  EXPECT_EQ(healthy.finish(), sha256(std::string_view("abc")));
}

TEST(Engine, EdgeSizes) {
  struct Case {
    std::size_t image, device;
  };
  for (auto c : {Case{1000, 4 * MiB}, Case{MiB, 4 * MiB}, Case{2 * MiB, 4 * MiB},
                 Case{2 * MiB + 7, 4 * MiB}, Case{1000, MiB}, Case{1000, MiB + 1}}) {
    SCOPED_TRACE(::testing::Message() << c.image << " on " << c.device);
    MemoryCard card(c.device);
    MemoryImage image(pattern(c.image));
    std::vector<Call> calls;
    auto r = write_image_to_device(
        card, image, {c.image, true},
        [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) { calls.emplace_back(p, d, t); },
        nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::equal(image.data.begin(), image.data.end(), card.bytes.begin()));
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[calls.size() - 2], Call(1, c.image, c.image));
    if (c.device <= MiB) {
      EXPECT_EQ(card.bytes[c.device - 1], 0xAA);  // no tail wipe
    } else {
      // The wipe starts at size - 1 MiB (byte 1 for a device of 1 MiB + 1).
      EXPECT_EQ(card.writes[0].first, c.device - MiB);
      EXPECT_EQ(card.bytes[c.device - 1], 0);
    }
  }
}

TEST(Engine, EveryStepNamesItsFailure) {
  using Op = MemoryCard::Op;
  struct Case {
    Op op;
    int nth;
    const char* text;
  };
  // Seeks: end, tail, past block 0, verify, block 0. Writes: wipe, body, block 0.
  const Case cases[] = {
      {Op::Seek, 0, "seek to end of device: injected"},
      {Op::Seek, 1, "seek to tail of device: injected"},
      {Op::Write, 0, "wipe tail of device: injected"},
      {Op::Seek, 2, "seek past block 0: injected"},
      {Op::Write, 1, "write to device: injected"},
      {Op::Sync, 0, "sync after write: injected"},
      {Op::Seek, 3, "seek for verify: injected"},
      {Op::Read, 0, "read back from device: injected"},
      {Op::Seek, 4, "seek to block 0: injected"},
      {Op::Write, 2, "write block 0: injected"},
      {Op::Sync, 1, "final sync: injected"},
  };
  for (const auto& c : cases) {
    MemoryCard card(8 * MiB);
    card.fail_on(c.op, c.nth);
    MemoryImage image(pattern(2 * MiB));
    auto r = write_image_to_device(card, image, {2 * MiB, true}, nullptr, nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  MemoryCard card(8 * MiB);
  MemoryImage image(pattern(2 * MiB));
  image.fail_reads = true;
  EXPECT_EQ(write_image_to_device(card, image, {2 * MiB, true}, nullptr, nullptr).error(),
            "read image: image gone");
}

TEST(Engine, VerifyFailures) {
  MemoryCard card(8 * MiB);
  MemoryImage image(pattern(2 * MiB));
  // A claimed length other than the real one: the digests cover different bytes.
  EXPECT_EQ(write_image_to_device(card, image, {2 * MiB + 1, true}, nullptr, nullptr).error(),
            "Verification failed: the card does not match the image");
  MemoryCard small(3 * MiB);
  MemoryImage img2(pattern(2 * MiB));
  EXPECT_EQ(write_image_to_device(small, img2, {4 * MiB, true}, nullptr, nullptr).error(),
            "read back from device: device returned fewer bytes than the image length");
  // A card too small fails on the write that passes its end.
  MemoryCard tiny(MiB + 100);
  MemoryImage img3(pattern(2 * MiB));
  EXPECT_TRUE(write_image_to_device(tiny, img3, {2 * MiB, false}, nullptr, nullptr)
                  .error()
                  .starts_with("write to device: "));
}

TEST(Engine, ReadBackCatchesAByteChangedAnywhereInTheBody) {
  const std::size_t length = 5 * MiB + 123;
  for (std::size_t at : {MiB, 2 * MiB + 5, 3 * MiB - 1, 4 * MiB, length - 1}) {
    MemoryCard card(8 * MiB);
    MemoryImage image(pattern(length));
    // The card changes a byte once the copy is done, as a failing card might.
    auto r = write_image_to_device(
        card, image, {length, true},
        [&](std::uint8_t phase, std::uint64_t done, std::uint64_t) {
          if (phase == kPhaseVerify && done == MiB) card.bytes[at] ^= 1;
        },
        nullptr);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), "Verification failed: the card does not match the image");
  }
}

TEST(Engine, InterruptedDeviceReadsAreRetried) {
  MemoryCard card(4 * MiB);
  card.interrupt_reads = true;
  MemoryImage image(pattern(3 * MiB));
  EXPECT_TRUE(write_image_to_device(card, image, {3 * MiB, true}, nullptr, nullptr));
}

TEST(Engine, CustomisationInsideTheFirstMiBSurvivesBlock0) {
  MemoryCard card(4 * MiB);
  auto data = pattern(2 * MiB);
  MemoryImage image(data);
  std::vector<std::uint8_t> seen_block0;
  auto r = write_image_to_device(
      card, image, {2 * MiB, false}, nullptr,
      [&](CardDevice& dev, std::span<const std::uint8_t> b0) -> Status {
        seen_block0.assign(b0.begin(), b0.end());
        // One edit below 1 MiB, one straddling it, one above.
        for (std::uint64_t at :
             {std::uint64_t{4096}, std::uint64_t{MiB - 2}, std::uint64_t{MiB + 10}}) {
          std::uint8_t mark[4] = {1, 2, 3, 4};
          if (!dev.seek(SeekOrigin::Start, static_cast<std::int64_t>(at)) || !dev.write_all(mark))
            return fail("edit");
          std::uint8_t back[4] = {};
          if (!dev.seek(SeekOrigin::Start, static_cast<std::int64_t>(at)) ||
              !dev.read_exact(back) || std::memcmp(back, mark, 4) != 0)
            return fail("read back edit");
        }
        return {};
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen_block0.size(), MiB);
  EXPECT_TRUE(std::equal(seen_block0.begin(), seen_block0.end(), data.begin()));
  for (std::size_t at : {std::size_t{4096}, MiB - 2, MiB + 10})
    EXPECT_EQ(std::vector<std::uint8_t>(card.bytes.begin() + at, card.bytes.begin() + at + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4}))
        << at;
  EXPECT_EQ(card.bytes[4095], data[4095]);
}

TEST(Engine, CustomisationFailurePassesThroughAndLeavesBlock0Unwritten) {
  MemoryCard card(4 * MiB, 0x55);
  MemoryImage image(pattern(2 * MiB));
  auto r = write_image_to_device(card, image, {2 * MiB, true}, nullptr,
                                 [](CardDevice&, std::span<const std::uint8_t>) -> Status {
                                   return fail("open FAT filesystem: broken");
                                 });
  EXPECT_EQ(r.error(), "open FAT filesystem: broken");
  EXPECT_EQ(card.bytes[0], 0x55);
}

TEST(Engine, CustomizeInPlaceReadsBlock0FromTheImage) {
  MemoryCard file(3 * MiB);
  file.bytes = pattern(3 * MiB);
  std::size_t got = 0;
  ASSERT_TRUE(
      customize_image_in_place(file, [&](CardDevice&, std::span<const std::uint8_t> b0) -> Status {
        got = b0.size();
        EXPECT_TRUE(std::equal(b0.begin(), b0.end(), file.bytes.begin()));
        return {};
      }));
  EXPECT_EQ(got, MiB);
  file.fail_on(MemoryCard::Op::Seek, 0);
  EXPECT_EQ(customize_image_in_place(file, nullptr).error(), "seek to image start: injected");
}

namespace {

using vexmora::test::BootImage;
using vexmora::test::BootImageSpec;
using vexmora::test::FatAt;
using vexmora::test::LoopDevice;
using vexmora::test::q;
using vexmora::test::run;
using vexmora::test::TempDir;

const std::string kArgs = "console=serial0,115200 root=PARTUUID=5e3da3da-02 rootwait";

ProvisionConfig card_config(std::optional<VexmoradUpdate> update) {
  ProvisionConfig c;
  c.hostname = "drone-7";
  c.wifi = WifiConfig{"field net", "pass phrase", "DE"};
  c.fight_mode = true;
  c.init_format = InitFormat::FirstRun;
  c.vexmorad = std::move(update);
  return c;
}

VexmoradUpdate update_for(const std::filesystem::path& deb, std::string version) {
  return {std::move(version), sha256_hex(vexmora::test::read_bytes(deb)), deb.string()};
}

// cmp of the byte range [from, to) of two files or devices.
int cmp_range(const std::string& a, const std::string& b, std::uint64_t from, std::uint64_t to) {
  return run(fmt::format("cmp -i {0}:{0} -n {1} {2} {3}", from, to - from, q(a), q(b))).status;
}

}  // namespace

TEST(FlashToDevice, TransfersOfTheCopyAreAlignedForDirectIo) {
  MemoryCard card(8 * MiB);
  MemoryImage image(pattern(3 * MiB + 100));
  ProvisionConfig nothing;
  auto r = flash_to_device(card, image, {3 * MiB + 100, true}, nothing, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  ASSERT_FALSE(card.transfers.empty());
  for (const auto& t : card.transfers) {
    EXPECT_TRUE(t.memory_aligned) << t.position;
    EXPECT_EQ(t.position % 4096, 0u);
  }
}

// End to end: an sfdisk/mkfs.vfat image written onto a plain file or onto a loop device, its
// boot partition starting at 1 MiB or inside block 0, customised, the package added, then
// customised a second time.
struct CardCase {
  const char* name;
  bool loop;
  std::uint64_t boot_sector;
};
void write_customise_and_check(std::initializer_list<CardCase> cases) {
  TempDir dir;
  const auto deb = vexmora::test::build_vexmorad_deb(dir.path(), "2.1.0", 200'000);
  const auto config = card_config(update_for(deb, "2.1.0"));
  const auto script = std::get<FirstRunPayload>(build_first_boot_files(config)).script.contents;
  constexpr std::uint64_t kDevice = 64 * MiB;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootImage image({.boot_start_sector = c.boot_sector, .cmdline = kArgs + "\n"});
    ASSERT_TRUE(image.ok());
    const auto card_file = dir / "card.img";
    vexmora::test::write_bytes(card_file, vexmora::test::pattern(kDevice, 11));
    std::optional<LoopDevice> loop;
    std::string target = card_file.string();
    if (c.loop) {
      loop.emplace(card_file);
      ASSERT_TRUE(loop->ok()) << loop->error();
      target = loop->device();
    }
    FatAt boot{target, image.boot().offset, image.boot().length};

    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> calls;
    {
      auto device = ImageFileDevice::open(target);
      auto source = FileImageSource::open(image.path().string());
      ASSERT_TRUE(device && source);
      auto r = flash_to_device(
          **device, **source, {image.size(), true}, config,
          [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) { calls.emplace_back(p, d, t); });
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, VexmoradOutcome::added("2.1.0"));
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), Call(2, 0, 0));

    const std::string img = image.path().string();
    EXPECT_EQ(cmp_range(img, target, 0, boot.offset), 0);
    EXPECT_EQ(cmp_range(img, target, boot.offset + boot.length, image.size()), 0);
    EXPECT_EQ(
        run(fmt::format("cmp -i {}:0 -n {} {} /dev/zero", kDevice - MiB, MiB, q(target))).status,
        0);

    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto fsck = boot.fsck();
      EXPECT_EQ(fsck.status, 0) << fsck.output;
      EXPECT_EQ(boot.text("cmdline.txt"), kArgs + std::string(kFirstRunCmdlineAddition));
      EXPECT_EQ(boot.file("firstrun.sh"), script);
      EXPECT_TRUE(boot.file("vexmora-fight-mode"));
      EXPECT_EQ(boot.file("vexmora-update/vexmorad.deb"), vexmora::test::read_bytes(deb));
      EXPECT_EQ(boot.text("vexmora-update/vexmorad.deb.sha256"), config.vexmorad->sha256 + "\n");
      if (round == 1) {
        auto device = ImageFileDevice::open(target);
        ASSERT_TRUE(device);
        auto again = customize_image(**device, config);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, VexmoradOutcome::added("2.1.0"));
      }
    }
  }
}

TEST(FlashToDevice, WritesCustomisesAndAddsThePackageOntoFiles) {
  write_customise_and_check({{"file", false, 2048}, {"boot inside block 0", false, 64}});
}

TEST(FlashToDevice, WritesCustomisesAndAddsThePackageOntoLoopDevices) {
  VEXMORA_NEEDS_ROOT("loop devices");
  write_customise_and_check(
      {{"loop device", true, 2048}, {"loop device, boot inside block 0", true, 64}});
}

// Every device call from the customisation on fails once: the run fails with that step's
// phrase and leaves block 0 unwritten, or (a card that cannot be read for the package) succeeds
// with the package skipped.
TEST(FlashToDevice, EveryFaultAfterTheCopyIsReportedByItsStep) {
  TempDir dir;
  const auto deb = vexmora::test::build_vexmorad_deb(dir.path(), "2.1.0");
  const auto config = card_config(update_for(deb, "2.1.0"));
  BootImage image({.boot_mib = 8,
                   .fat_bits = 16,
                   .mkfs_options = "-s 2",
                   .cmdline = kArgs + "\n",
                   .rootfs_mib = 1});
  ASSERT_TRUE(image.ok());
  const auto bytes = image.bytes_now();
  const std::size_t device_size = bytes.size() + 2 * MiB;
  const std::vector<std::string> phrases = {"slice boot partition: ",
                                            "open FAT filesystem: ",
                                            "create firstrun.sh: ",
                                            "truncate firstrun.sh: ",
                                            "write firstrun.sh: ",
                                            "read cmdline.txt: ",
                                            "create cmdline.txt: ",
                                            "truncate cmdline.txt: ",
                                            "write cmdline.txt: ",
                                            "create vexmora-fight-mode: ",
                                            "truncate vexmora-fight-mode: ",
                                            "write vexmora-fight-mode: ",
                                            "close FAT filesystem: ",
                                            "sync after customize: ",
                                            "open the card: ",
                                            "write vexmorad to the card: ",
                                            "seek to block 0: ",
                                            "write block 0: ",
                                            "final sync: "};

  using Op = MemoryCard::Op;
  auto run_with = [&](std::optional<std::pair<Op, int>> fault, int* first_call = nullptr) {
    MemoryCard card(device_size);
    if (fault) card.fail_on(fault->first, fault->second);
    MemoryImage source(bytes);
    auto r = flash_to_device(card, source, {bytes.size(), false}, config,
                             [&](std::uint8_t phase, std::uint64_t, std::uint64_t) {
                               if (phase == kPhaseCustomize && first_call) {
                                 for (int op = 0; op < 4; ++op) first_call[op] = card.calls[op];
                               }
                             });
    return std::tuple{std::move(r),
                      std::vector<std::uint8_t>(card.bytes.begin(), card.bytes.begin() + 512),
                      std::vector<int>(card.calls, card.calls + 4)};
  };

  int first[4] = {};
  auto [clean, clean_mbr, totals] = run_with(std::nullopt, first);
  ASSERT_TRUE(clean) << clean.error();
  ASSERT_EQ(*clean, VexmoradOutcome::added("2.1.0"));

  std::set<std::string> seen;
  int skips = 0;
  for (Op op : {Op::Read, Op::Write, Op::Seek, Op::Sync}) {
    const int o = static_cast<int>(op);
    for (int k = first[o]; k < totals[o]; ++k) {
      auto [r, mbr, calls] = run_with(std::pair{op, k});
      if (r) {
        // Only loading the card into the package's cache may fail this softly.
        ASSERT_TRUE(op == Op::Read || op == Op::Seek)
            << "fault " << o << "/" << k << " went unnoticed";
        ASSERT_TRUE(*r && (*r)->kind == VexmoradOutcome::Kind::Skipped);
        ++skips;
        continue;
      }
      auto phrase = std::find_if(phrases.begin(), phrases.end(),
                                 [&](const std::string& p) { return r.error().starts_with(p); });
      ASSERT_NE(phrase, phrases.end()) << r.error();
      EXPECT_TRUE(r.error().ends_with("injected")) << r.error();
      seen.insert(*phrase);
      if (*phrase != "final sync: ") {
        EXPECT_EQ(mbr, std::vector<std::uint8_t>(512, 0xAA)) << "block 0 written after " << *phrase;
      }
    }
  }
  EXPECT_GT(skips, 0);
  for (const char* step :
       {"open FAT filesystem: ", "write firstrun.sh: ", "write cmdline.txt: ",
        "sync after customize: ", "open the card: ", "write vexmorad to the card: ",
        "seek to block 0: ", "write block 0: ", "final sync: "}) {
    EXPECT_TRUE(seen.contains(step)) << step;
  }
}

namespace {

// A file or loop card whose positional transfers a test can hold or fail. With in_flight off it
// hides them, so that the engine goes one transfer at a time: the reference for the same run.
class HookedCard final : public CardDevice, public PositionalIo {
 public:
  HookedCard(CardDevice& inner, bool in_flight) : inner_(inner), in_flight_(in_flight) {}

  // Asked before each transfer of the body or the read-back, on that transfer's thread, with the
  // chunk's number (0 for the one at 1 MiB); an error fails the transfer.
  std::function<std::optional<IoError>(bool write, std::uint64_t chunk)> before;

  PositionalIo* positional() override { return in_flight_ ? this : nullptr; }
  IoResult<std::size_t> read_at(std::uint64_t at, std::span<std::uint8_t> buffer) override {
    Running r(*this);
    if (auto e = ask(false, at)) return std::unexpected(*e);
    return inner_.positional()->read_at(at, buffer);
  }
  IoResult<std::size_t> write_at(std::uint64_t at, std::span<const std::uint8_t> data) override {
    Running r(*this);
    if (auto e = ask(true, at)) return std::unexpected(*e);
    return inner_.positional()->write_at(at, data);
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (auto e = ask(false, position_)) return std::unexpected(*e);
    auto n = inner_.read(buffer);
    if (n) position_ += *n;
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (auto e = ask(true, position_)) return std::unexpected(*e);
    auto n = inner_.write(data);
    if (n) position_ += *n;
    return n;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  IoResult<std::uint64_t> seek(SeekOrigin o, std::int64_t off) override {
    auto at = inner_.seek(o, off);
    if (at) position_ = *at;
    return at;
  }
  IoResult<void> sync() override { return inner_.sync(); }

  // Waits (at most a generous while, so that a broken engine fails instead of hanging) until
  // pred holds; pred reads the members below.
  bool wait_until(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), pred);
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  bool in_flight() const { return in_flight_; }
  int running = 0;       // transfers inside read_at/write_at now
  int most_running = 0;  // the most at once
  bool failed = false;   // a test's hook has failed its chosen transfer
  bool waiting = false;  // a test's hook waits for another transfer
  std::atomic<bool> cancelled = false;
  static constexpr std::uint64_t kCard = 32 * MiB;

 private:
  struct Running {
    HookedCard& card;
    explicit Running(HookedCard& c) : card(c) {
      card.note([&] { card.most_running = std::max(card.most_running, ++card.running); });
    }
    ~Running() {
      card.note([&] { --card.running; });
    }
  };
  std::optional<IoError> ask(bool write, std::uint64_t at) {
    // Only the body and the read-back: the tail wipe and block 0 are not in flight.
    if (!before || at < MiB || at >= kCard - MiB) return std::nullopt;
    return before(write, (at - MiB) / MiB);
  }
  CardDevice& inner_;
  bool in_flight_;
  std::uint64_t position_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

IoError injected(std::string text) {
  return IoError{IoErrorKind::Other, std::move(text)};
}

// A 32 MiB card, as a file or a loop device over one, and a 20 MiB + 5 image to write on it.
struct InFlightFixture {
  explicit InFlightFixture(bool loop_card) {
    image = pattern(20 * MiB + 5);
    vexmora::test::write_bytes(dir / "image.img", image);
    vexmora::test::write_bytes(dir / "card.img",
                               std::vector<std::uint8_t>(HookedCard::kCard, 0x55));
    target = (dir / "card.img").string();
    if (loop_card) {
      loop.emplace(dir / "card.img");
      if (loop->ok()) target = loop->device();
    }
  }
  // One run through the hooked card; the result and the progress calls.
  Status write(bool in_flight, bool verify,
               const std::function<std::optional<IoError>(HookedCard&, bool, std::uint64_t)>& hook,
               std::vector<Call>* calls = nullptr, const EngineProgress& also = nullptr) {
    auto device = ImageFileDevice::open(target);
    auto source = FileImageSource::open((dir / "image.img").string());
    EXPECT_TRUE(device && source);
    HookedCard card(**device, in_flight);
    if (hook) card.before = [&](bool w, std::uint64_t c) { return hook(card, w, c); };
    auto r = write_image_to_device(
        card, **source, {image.size(), verify},
        [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) {
          if (calls) calls->emplace_back(p, d, t);
          if (also) also(p, d, t);
        },
        nullptr, EngineTuning{.in_flight = 4});
    if (in_flight && hook) {
      EXPECT_GE(card.most_running, 2) << "never several in flight";
    }
    return r;
  }
  std::vector<std::uint8_t> card_bytes(std::size_t from, std::size_t n) const {
    auto all = vexmora::test::read_bytes(dir / "card.img");
    return {all.begin() + from, all.begin() + from + n};
  }

  vexmora::test::TempDir dir;
  std::vector<std::uint8_t> image;
  std::optional<vexmora::test::LoopDevice> loop;
  std::string target;
};

}  // namespace

// A write or read that fails while others are in flight ends the run as it would one transfer at
// a time: with that step's phrase and the earliest failure's text, block 0 unwritten.
TEST(EngineInFlight, AFailureAmongTransfersInFlightEndsTheRunAsOneAtATimeWould) {
  VEXMORA_NEEDS_ROOT("loop cards");
  using Hook = std::function<std::optional<IoError>(HookedCard&, bool, std::uint64_t)>;
  // Fails chunk `at` of the one kind once two more transfers of it are in flight; its
  // neighbours wait for the failure before they go on.
  auto fail_among_others = [](bool write, std::uint64_t at) -> Hook {
    return [=](HookedCard& card, bool w, std::uint64_t chunk) -> std::optional<IoError> {
      if (w != write || chunk + 2 < at || chunk > at + 2) return std::nullopt;
      if (chunk == at) {
        if (card.in_flight()) {
          EXPECT_TRUE(card.wait_until([&] { return card.running >= 3; }));
        }
        card.note([&] { card.failed = true; });
        return injected("injected");
      }
      if (card.in_flight()) card.wait_until([&] { return card.failed; });
      return std::nullopt;
    };
  };
  // Chunk 4 fails first in time, chunk 3 after it: chunk 3's text is the one to report.
  Hook later_fails_first = [](HookedCard& card, bool w,
                              std::uint64_t chunk) -> std::optional<IoError> {
    if (!w) return std::nullopt;
    // The later one fails while the earlier one is under way: on a busy machine the later one
    // could otherwise run and fail before the earlier one began, with never two in flight.
    if (chunk == 4) {
      if (card.in_flight()) {
        EXPECT_TRUE(card.wait_until([&] { return card.waiting; }));
      }
      card.note([&] { card.failed = true; });
      return injected("late");
    }
    if (chunk == 3) {
      if (card.in_flight()) {
        card.note([&] { card.waiting = true; });
        EXPECT_TRUE(card.wait_until([&] { return card.failed; }));
      }
      return injected("early");
    }
    return std::nullopt;
  };
  struct Case {
    const char* what;
    Hook hook;
    const char* text;
  };
  const Case cases[] = {
      {"a write", fail_among_others(true, 5), "write to device: injected"},
      {"the first write", fail_among_others(true, 0), "write to device: injected"},
      {"an earlier write after a later one", later_fails_first, "write to device: early"},
      {"a read-back", fail_among_others(false, 6), "read back from device: injected"},
      {"the last read-back", fail_among_others(false, 19), "read back from device: injected"},
  };
  for (bool loop_card : {false, true}) {
    InFlightFixture f(loop_card);
    if (loop_card) {
      ASSERT_TRUE(f.loop && f.loop->ok());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.what << (loop_card ? " on a loop card" : " on a file"));
      for (bool in_flight : {true, false}) {
        auto r = f.write(in_flight, true, c.hook);
        ASSERT_FALSE(r) << in_flight;
        EXPECT_EQ(r.error(), c.text) << in_flight;
        EXPECT_EQ(f.card_bytes(0, 4096), std::vector<std::uint8_t>(4096, 0x55));
      }
    }
  }
}

// The card ends before the image: the write that crosses its end is cut short and the next one
// fails, whichever of those in flight gets there first.
TEST(EngineInFlight, ACardTooSmallFailsAsOneTransferAtATime) {
  VEXMORA_NEEDS_ROOT("loop cards");
  InFlightFixture f(true);
  ASSERT_TRUE(f.loop && f.loop->ok());
  vexmora::test::TempDir dir;
  vexmora::test::write_bytes(dir / "small.img", std::vector<std::uint8_t>(9 * MiB + 512, 0x55));
  vexmora::test::LoopDevice small(dir / "small.img");
  ASSERT_TRUE(small.ok()) << small.error();
  f.target = small.device();
  auto in_flight = f.write(true, false, nullptr);
  auto one_at_a_time = f.write(false, false, nullptr);
  ASSERT_FALSE(in_flight);
  ASSERT_FALSE(one_at_a_time);
  EXPECT_EQ(in_flight.error(), one_at_a_time.error());
  EXPECT_TRUE(in_flight.error().starts_with("write to device: ")) << in_flight.error();
}

// The phases' progress keeps its shape in flight, and a byte the card changes in its last
// buffer is caught by the read-back.
TEST(EngineInFlight, ProgressAndALateMismatchOnFilesAndLoopCards) {
  VEXMORA_NEEDS_ROOT("loop cards");
  for (bool loop_card : {false, true}) {
    SCOPED_TRACE(loop_card ? "loop card" : "file");
    InFlightFixture f(loop_card);
    std::vector<Call> calls;
    ASSERT_TRUE(f.write(true, true, nullptr, &calls));
    const std::uint64_t total = f.image.size();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), Call(0, MiB, total));
    EXPECT_EQ(calls[calls.size() - 2], Call(1, total, total));
    std::uint8_t phase = 0;
    std::uint64_t done = 0;
    for (auto [p, d, t] : calls) {
      ASSERT_GE(p, phase);
      if (p != phase) done = 0;
      EXPECT_GE(d, done) << "progress went back";
      phase = static_cast<std::uint8_t>(p);
      done = d;
    }
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call(0, total, total)), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call(1, MiB, total)), calls.end());
    auto on_card = f.card_bytes(MiB, total - MiB);
    EXPECT_TRUE(std::equal(on_card.begin(), on_card.end(), f.image.begin() + MiB));

    // The card changes the image's last byte once the copy is done.
    auto r =
        f.write(true, true, nullptr, nullptr, [&](std::uint8_t p, std::uint64_t d, std::uint64_t) {
          if (p != kPhaseVerify || d != MiB) return;
          auto dev = ImageFileDevice::open(f.target);
          std::uint8_t flipped = f.image.back() ^ 1;
          ASSERT_TRUE(dev && (*dev)->write_at(total - 1, {&flipped, 1}));
          ASSERT_TRUE((*dev)->sync());
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Verification failed: the card does not match the image");
  }
}

// A cancel while several writes are in flight: those already under way end, no other one starts,
// and the run ends with the cancelled transfer's text before block 0.
TEST(EngineInFlight, ACancelWhileSeveralWritesAreInFlightStartsNoOther) {
  VEXMORA_NEEDS_ROOT("loop cards");
  for (bool loop_card : {false, true}) {
    SCOPED_TRACE(loop_card ? "loop card" : "file");
    InFlightFixture f(loop_card);
    auto hook = [](HookedCard& card, bool w, std::uint64_t chunk) -> std::optional<IoError> {
      if (!w) return std::nullopt;
      // The device's own check before each transfer, as the helper's drive makes it.
      if (card.cancelled) return IoError{IoErrorKind::Cancelled, "write aborted"};
      if (chunk == 7) {
        EXPECT_TRUE(card.wait_until([&] { return card.running >= 3; }));
        card.note([&] { card.cancelled = true; });
        return IoError{IoErrorKind::Cancelled, "write aborted"};
      }
      if (chunk > 7) card.wait_until([&] { return card.cancelled.load(); });
      return std::nullopt;
    };
    std::vector<Call> calls;
    auto r = f.write(true, true, hook, &calls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write to device: write aborted");
    for (auto [p, d, t] : calls) EXPECT_EQ(p, kPhaseWrite);
    EXPECT_EQ(f.card_bytes(0, 4096), std::vector<std::uint8_t>(4096, 0x55));
    // Chunks before the cancelled one are on the card; none after those in flight then.
    auto body = f.card_bytes(MiB, 7 * MiB);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), f.image.begin() + MiB));
    EXPECT_EQ(f.card_bytes(12 * MiB, 8 * MiB), std::vector<std::uint8_t>(8 * MiB, 0x55));
  }
}
