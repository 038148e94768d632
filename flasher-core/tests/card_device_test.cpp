/*
 * Checks the whole-buffer reads and writes of ByteStream against a stream that moves a few bytes
 * at a time and fails on request, then the file-backed device and image source against real files.
 * read_exact and write_all have to loop over the stream's own calls, pass over interruptions and
 * turn a call that moves nothing into an error.
 */
#include "vexmora/flasher-core/card_device.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

// A stream over memory whose reads and writes fail with a chosen kind a few times first.
class FlakyStream : public ByteStream {
 public:
  FlakyStream(std::vector<std::uint8_t> data, int failures, IoErrorKind kind)
      : data_(std::move(data)), failures_(failures), kind_(kind) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (failures_ > 0) {
      --failures_;
      return io_fail(kind_, "flaky");
    }
    // At most three bytes a call make the callers loop: seven bytes come as 3, 3 and 1. At the end
    // of data_ this is 0, the sign of end of file. pos_ must not pass data_.size(), or the
    // unsigned difference wraps.
    std::size_t n = std::min<std::size_t>({buffer.size(), 3, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buffer.begin());
    pos_ += n;
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (failures_ > 0) {
      --failures_;
      return io_fail(kind_, "flaky");
    }
    // data_ does not grow here: once it is full the count is 0, which write_all reports as
    // WriteZero.
    std::size_t n = std::min<std::size_t>({data.size(), 3, data_.size() - pos_});
    std::copy_n(data.begin(), n, data_.begin() + pos_);
    pos_ += n;
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<std::uint64_t> seek(SeekOrigin, std::int64_t offset) override {
    // The origin is ignored and the offset taken from the start.
    pos_ = static_cast<std::size_t>(offset);
    return pos_;
  }

  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  int failures_;
  IoErrorKind kind_;
};

TEST(ByteStream, WholeBufferOperationsRetryOnlyInterrupted) {
  FlakyStream s({1, 2, 3, 4, 5, 6, 7}, 2, IoErrorKind::Interrupted);
  std::vector<std::uint8_t> buf(7);
  ASSERT_TRUE(s.read_exact(buf));
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));

  // One failure and then data: a retry would succeed, so the error shows that Cancelled ends the
  // read at once.
  FlakyStream c({1, 2, 3}, 1, IoErrorKind::Cancelled);
  std::vector<std::uint8_t> one(1);
  auto r = c.read_exact(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Cancelled);

  FlakyStream w(std::vector<std::uint8_t>(5), 3, IoErrorKind::Interrupted);
  const std::vector<std::uint8_t> data{9, 8, 7, 6, 5};
  ASSERT_TRUE(w.write_all(data));
  EXPECT_EQ(w.data_, data);
}

TEST(ByteStream, ShortStreamsGiveTheStandardTexts) {
  // The first read gives 2 of the 3 bytes and the next one 0, which becomes UnexpectedEof.
  FlakyStream s({1, 2}, 0, IoErrorKind::Other);
  std::vector<std::uint8_t> buf(3);
  auto r = s.read_exact(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(step_error("read image", r.error()), "read image: failed to fill whole buffer");

  // The read left the position at 2. From the start again, two bytes fit and the third does not.
  ASSERT_TRUE(s.seek(SeekOrigin::Start, 0));
  auto w = s.write_all(std::vector<std::uint8_t>(3));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(w.error().text, "failed to write whole buffer");
}

using test::files::TempDir;

TEST(ImageFileDevice, SeeksReadsWritesAndSyncs) {
  TempDir dir;
  auto file = dir.path() / "card.img";
  // The temporary stream closes at the end of this statement, so all 5000 bytes are in the file
  // before it is opened.
  std::ofstream(file) << std::string(5000, 'a');

  auto dev = ImageFileDevice::open(file.string());
  ASSERT_TRUE(dev) << dev.error().text;
  CardDevice& d = **dev;
  EXPECT_EQ(d.seek(SeekOrigin::End, 0).value(), 5000u);
  EXPECT_EQ(d.stream_position().value(), 5000u);
  EXPECT_EQ(d.seek(SeekOrigin::Start, 0).value(), 0u);
  // Finding the length must not move the position, which the next line checks.
  EXPECT_EQ(d.stream_length().value(), 5000u);
  EXPECT_EQ(d.stream_position().value(), 0u);

  ASSERT_TRUE(d.seek(SeekOrigin::Start, 4998));
  const std::vector<std::uint8_t> tail{'x', 'y', 'z'};
  ASSERT_TRUE(d.write_all(tail));  // grows the file by one byte
  ASSERT_TRUE(d.sync());
  EXPECT_EQ(std::filesystem::file_size(file), 5001u);
  // 5001 - 3 is 4998, where the write began.
  ASSERT_TRUE(d.seek(SeekOrigin::Current, -3));
  std::vector<std::uint8_t> back(3);
  ASSERT_TRUE(d.read_exact(back));
  EXPECT_EQ(back, tail);
  EXPECT_EQ(d.read(back).value(), 0u);
  EXPECT_EQ(d.seek(SeekOrigin::Start, -1).error().kind, IoErrorKind::InvalidInput);

  auto src = FileImageSource::open(file.string());
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->length().value(), 5001u);
}

TEST(ImageFileDevice, MissingFileGivesTheSystemText) {
  auto dev = ImageFileDevice::open("/nonexistent-vexmora/card.img");
  ASSERT_FALSE(dev);
  // Error 2 is ENOENT: it maps to NotFound, and the text keeps the system's wording and number.
  EXPECT_EQ(dev.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(dev.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vexmora
