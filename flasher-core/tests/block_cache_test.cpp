/*
 * Checks BlockCache and PartitionWindow against a temporary file that stands for the card. Card
 * fills the file with a known pattern and puts a RecordingDevice in front of it, so a test can see
 * both which writes arrived and what the file holds afterwards. Tests that expect changes apply
 * them to a copy of the original bytes and compare the whole file, which also catches stray writes
 * elsewhere.
 */
#include "vexmora/flasher-core/block_cache.hpp"

#include <gtest/gtest.h>

#include "card_fixtures.hpp"
#include "vexmora_test/files.hpp"

namespace vexmora {
namespace {

using vexmora::test::pattern;
using vexmora::test::read_bytes;
using vexmora::test::TempDir;

using test::files::kMiB;

// A file-backed card that records what reaches it.
class RecordingDevice : public CardDevice {
 public:
  explicit RecordingDevice(CardDevice& inner) : inner_(inner) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    ++reads;
    return inner_.read(b);
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> d) override {
    // Asked for before the write, which moves the position.
    auto pos = inner_.stream_position();
    auto r = inner_.write(d);
    // Records the length the inner device accepted, not the length offered; a failed write leaves
    // no record.
    if (r && pos) writes.push_back({*pos, *r});
    return r;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  IoResult<std::uint64_t> seek(SeekOrigin o, std::int64_t off) override {
    return inner_.seek(o, off);
  }
  IoResult<void> sync() override {
    ++syncs;
    return inner_.sync();
  }

  struct Write {
    std::uint64_t offset, length;
    // Lets the tests compare whole lists of writes, order included.
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  int reads = 0;
  int syncs = 0;

 private:
  // Borrowed, so the inner device has to outlive this one.
  CardDevice& inner_;
};

class Card {
 public:
  explicit Card(std::uint64_t size) : path_(dir_ / "card.img"), original_(pattern(size, 11)) {
    vexmora::test::write_bytes(path_, original_);
    file_ = std::move(*ImageFileDevice::open(path_.string()));
    device.emplace(*file_);
  }
  // Reads the file afresh, so it shows what reached the card and nothing that is still in a cache.
  std::vector<std::uint8_t> contents() const { return read_bytes(path_); }
  const std::vector<std::uint8_t>& original() const { return original_; }

 private:
  // Declared first because path_ is built from it, and destroyed last, after the file inside it
  // has been closed.
  TempDir dir_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> original_;
  std::unique_ptr<ImageFileDevice> file_;

 public:
  // Declared after file_, which it refers to, so it is destroyed before it.
  std::optional<RecordingDevice> device;
};

TEST(BlockCache, ShortLastBlockIsWrittenBackAtItsLength) {
  Card card(3 * kMiB + kMiB / 2);
  BlockCache cache(*card.device, 3 * kMiB + kMiB / 2);
  // The last byte of the card lies in block 3, which is only half a block long.
  cache.seek_to(3 * kMiB + kMiB / 2 - 1);
  const std::uint8_t last = 0x5A;
  ASSERT_EQ(cache.write(std::span(&last, 1)).value(), 1u);
  ASSERT_TRUE(std::move(cache).write_back());
  // One changed byte sends its whole block, here 3.5 MiB - 3 MiB = 524,288 bytes; a full-length
  // block would run past the end.
  EXPECT_EQ(card.device->writes, (std::vector<RecordingDevice::Write>{{3 * kMiB, 524'288}}));
  EXPECT_EQ(card.device->syncs, 1);
  auto want = card.original();
  want.back() = last;
  EXPECT_EQ(card.contents(), want);
}

TEST(BlockCache, AtTheEndReadsGiveZeroAndWritesFail) {
  Card card(2 * kMiB);
  BlockCache cache(*card.device, 2 * kMiB);
  std::vector<std::uint8_t> buf(16);
  cache.seek_to(2 * kMiB);
  EXPECT_EQ(cache.read(buf).value(), 0u);
  auto w = cache.write(buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(w.error().text, "write past the end of the card");

  // A write-all running past the end keeps the part on the card, then fails.
  cache.seek_to(2 * kMiB - 4);
  auto all = cache.write_all(std::vector<std::uint8_t>(10, 0xEE));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text, "write past the end of the card");
  ASSERT_TRUE(std::move(cache).write_back());
  auto want = card.original();
  // The write began 4 bytes before the end, so 4 of its 10 bytes are kept.
  std::fill(want.end() - 4, want.end(), 0xEE);
  EXPECT_EQ(card.contents(), want);
}

TEST(BlockCache, WriteAcrossABoundaryDirtiesBothBlocksInAscendingOrder) {
  Card card(4 * kMiB);
  BlockCache cache(*card.device, 4 * kMiB);
  const std::vector<std::uint8_t> ten(10, 0xAB);
  cache.seek_to(3 * kMiB + 100);  // written first, but written back last
  ASSERT_TRUE(cache.write_all(ten));
  cache.seek_to(kMiB - 4);
  ASSERT_EQ(cache.write(ten).value(), 4u);  // a write stops at the block's end
  // The position has moved on by 4, so the other six bytes land at the start of block 1.
  ASSERT_TRUE(cache.write_all(std::span(ten).subspan(4)));
  // A block that was only read is not written back.
  std::vector<std::uint8_t> buf(8);
  cache.seek_to(2 * kMiB + 8);
  ASSERT_TRUE(cache.read_exact(buf));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), card.original().begin() + 2 * kMiB + 8));

  auto dirty = cache.dirty_blocks();
  // Blocks 0, 1 and 3 were written; block 2 was loaded by the read but stays out of the list.
  ASSERT_EQ(dirty.size(), 3u);
  EXPECT_EQ(dirty[0].index, 0u);
  EXPECT_EQ(dirty[1].index, 1u);
  EXPECT_EQ(dirty[2].index, 3u);
  dirty[2].data[0] = 0x11;  // edits in place reach the card

  ASSERT_TRUE(std::move(cache).write_back());
  EXPECT_EQ(card.device->writes,
            (std::vector<RecordingDevice::Write>{{0, kMiB}, {kMiB, kMiB}, {3 * kMiB, kMiB}}));
  auto want = card.original();
  std::fill(want.begin() + kMiB - 4, want.begin() + kMiB + 6, 0xAB);
  std::fill(want.begin() + 3 * kMiB + 100, want.begin() + 3 * kMiB + 110, 0xAB);
  want[3 * kMiB] = 0x11;
  EXPECT_EQ(card.contents(), want);
}

TEST(BlockCache, NothingReachesTheCardWithoutWriteBack) {
  Card card(3 * kMiB);
  {
    BlockCache cache(*card.device, 3 * kMiB);
    // The three offsets fall in blocks 0, 1 and 2, so each block of the card is dirty when the
    // cache is dropped.
    for (std::uint64_t off : {std::uint64_t{0}, kMiB + 7, 2 * kMiB + 3}) {
      cache.seek_to(off);
      ASSERT_TRUE(cache.write_all(std::vector<std::uint8_t>(5000, 1)));
    }
  }
  EXPECT_TRUE(card.device->writes.empty());
  EXPECT_EQ(card.contents(), card.original());

  // With nothing dirty, write-back writes nothing and still syncs once.
  BlockCache clean(*card.device, 3 * kMiB);
  std::vector<std::uint8_t> buf(3);
  ASSERT_TRUE(clean.read_exact(buf));
  ASSERT_TRUE(std::move(clean).write_back());
  EXPECT_TRUE(card.device->writes.empty());
  // The count covers the whole test, so the dropped cache didn't sync either.
  EXPECT_EQ(card.device->syncs, 1);
}

TEST(BlockCache, ABlockThatCannotBeLoadedIsNotCached) {
  // The device is shorter than the length the cache was given: the load's exact read fails.
  Card card(kMiB + 10);
  // By the cache's length block 1 is a full 1 MiB, but the file has only 10 bytes of it.
  BlockCache cache(*card.device, 2 * kMiB);
  cache.seek_to(kMiB);
  std::vector<std::uint8_t> buf(4);
  auto r = cache.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
  // A block left behind here would let a later read return data that never came from the card.
  EXPECT_EQ(cache.block_count(), 0u);
}

TEST(PartitionWindow, StaysInsideItsRange) {
  Card card(6 * kMiB);
  auto w = PartitionWindow::open(*card.device, 4 * kMiB, kMiB);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->seek(SeekOrigin::End, 0).value(), kMiB);
  std::vector<std::uint8_t> buf(8);
  EXPECT_EQ(w->read(buf).value(), 0u);
  // At its end the window accepts zero bytes without an error, unlike the cache; write_all turns
  // that into the failure below.
  EXPECT_EQ(w->write(buf).value(), 0u);
  auto all = w->write_all(buf);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text, "failed to write whole buffer");

  // One past the end by two routes and one before the start by two. The position is 1 MiB here, so
  // the Current case aims at -1.
  for (auto [origin, offset] : {std::pair{SeekOrigin::Start, std::int64_t(kMiB + 1)},
                                {SeekOrigin::End, 1},
                                {SeekOrigin::Current, -std::int64_t(kMiB) - 1},
                                {SeekOrigin::Start, -1}}) {
    auto s = w->seek(origin, offset);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(s.error().text, "invalid seek");
    // A refused seek must leave the position where it was.
    EXPECT_EQ(w->position(), kMiB);
  }

  EXPECT_EQ(w->seek(SeekOrigin::Current, -3).value(), kMiB - 3);
  // Only 3 of the 8 bytes fit before the window's end. They are zeros, since the read at the end
  // left buf unchanged, and so the expected image gets three zeros just below 5 MiB.
  ASSERT_EQ(w->write(buf).value(), 3u);
  EXPECT_EQ(w->seek(SeekOrigin::Start, 0).value(), 0u);
  ASSERT_TRUE(w->read_exact(buf));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), card.original().begin() + 4 * kMiB));
  auto want = card.original();
  std::fill_n(want.begin() + 5 * kMiB - 3, 3, 0);
  EXPECT_EQ(card.contents(), want);
}

TEST(PartitionWindow, LargeRangeOverTheCache) {
  Card card(kMiB);
  // The cache is told 300 MiB over a 1 MiB file. That works because the test only seeks and tries
  // a write at the window's end, so no block is ever loaded.
  BlockCache cache(*card.device, 300 * kMiB);
  auto w = PartitionWindow::open(cache, 4'194'304, 268'435'456);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->seek(SeekOrigin::End, 0).value(), 268'435'456u);
  // The window's seek moves the cache to the absolute place, the window's start plus the offset
  // inside it.
  EXPECT_EQ(cache.position(), 4'194'304u + 268'435'456u);
  EXPECT_EQ(w->seek(SeekOrigin::Start, 268'435'457).error().text, "invalid seek");
  std::uint8_t b = 1;
  // The refused seek left the window at its end, so nothing is accepted and the cache stays empty.
  EXPECT_EQ(w->write(std::span(&b, 1)).value(), 0u);
  EXPECT_EQ(cache.block_count(), 0u);
}

}  // namespace
}  // namespace vexmora
