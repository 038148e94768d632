#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "memory_card.hpp"
#include "vexmora/flasher-core/engine.hpp"

using namespace vexmora;
using vexmora::testing::MemoryCard;
using vexmora::testing::MemoryImage;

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
  auto r = write_image_to_device(card, image, {3 * MiB, true},
                                 [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) {
                                   calls.emplace_back(p, d, t);
                                 }, nullptr);
  ASSERT_TRUE(r) << r.error();
  std::vector<Call> want = {{0, MiB, 3 * MiB}, {0, 3 * MiB, 3 * MiB}, {1, MiB, 3 * MiB},
                            {1, 3 * MiB, 3 * MiB}, {2, 0, 0}};
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(std::equal(image.data.begin(), image.data.end(), card.bytes.begin()));
  // Tail wiped, block 0 written last, two syncs.
  EXPECT_TRUE(std::all_of(card.bytes.end() - MiB, card.bytes.end(), [](auto b) { return b == 0; }));
  using Span = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(card.writes.back(), Span(0, MiB));
  EXPECT_EQ(card.syncs, 2);
}

TEST(Engine, EdgeSizes) {
  struct Case { std::size_t image, device; };
  for (auto c : {Case{1000, 4 * MiB}, Case{MiB, 4 * MiB}, Case{2 * MiB, 4 * MiB},
                 Case{2 * MiB + 7, 4 * MiB}, Case{1000, MiB}, Case{1000, MiB + 1}}) {
    SCOPED_TRACE(::testing::Message() << c.image << " on " << c.device);
    MemoryCard card(c.device);
    MemoryImage image(pattern(c.image));
    std::vector<Call> calls;
    auto r = write_image_to_device(card, image, {c.image, true},
                                   [&](std::uint8_t p, std::uint64_t d, std::uint64_t t) {
                                     calls.emplace_back(p, d, t);
                                   }, nullptr);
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
  struct Case { Op op; int nth; const char* text; };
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
  auto r = write_image_to_device(card, image, {2 * MiB, false}, nullptr,
                                 [&](CardDevice& dev, std::span<const std::uint8_t> b0) -> Status {
    seen_block0.assign(b0.begin(), b0.end());
    // One edit below 1 MiB, one straddling it, one above.
    for (std::uint64_t at : {std::uint64_t{4096}, std::uint64_t{MiB - 2}, std::uint64_t{MiB + 10}}) {
      std::uint8_t mark[4] = {1, 2, 3, 4};
      if (!dev.seek(SeekOrigin::Start, static_cast<std::int64_t>(at)) || !dev.write_all(mark))
        return fail("edit");
      std::uint8_t back[4] = {};
      if (!dev.seek(SeekOrigin::Start, static_cast<std::int64_t>(at)) || !dev.read_exact(back) ||
          std::memcmp(back, mark, 4) != 0)
        return fail("read back edit");
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen_block0.size(), MiB);
  EXPECT_TRUE(std::equal(seen_block0.begin(), seen_block0.end(), data.begin()));
  for (std::size_t at : {std::size_t{4096}, MiB - 2, MiB + 10})
    EXPECT_EQ(std::vector<std::uint8_t>(card.bytes.begin() + at, card.bytes.begin() + at + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4})) << at;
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
  ASSERT_TRUE(customize_image_in_place(file, [&](CardDevice&, std::span<const std::uint8_t> b0) -> Status {
    got = b0.size();
    EXPECT_TRUE(std::equal(b0.begin(), b0.end(), file.bytes.begin()));
    return {};
  }));
  EXPECT_EQ(got, MiB);
  file.fail_on(MemoryCard::Op::Seek, 0);
  EXPECT_EQ(customize_image_in_place(file, nullptr).error(), "seek to image start: injected");
}
