/*
 * Tests unpack_image_file on files packed by the xz and gzip command-line tools in a temporary
 * folder. A flag, not the content, tells the function which of the two formats to read. The tests
 * compare the target's bytes, the progress calls (bytes so far, and whether this is the last call)
 * and the error texts, and they cancel through the shared stop flag.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexmora/flasher-ops/jobs/decompress.hpp"

#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

class Unpack : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("vx-unpack");
    // 3 MiB of mixed content so the decoders run several rounds.
    std::mt19937 rng(7);
    data_.resize(3 * 1024 * 1024 + 123);
    // Every third 4 KiB block is random and hardly shrinks, the others repeat a 251-byte pattern:
    // bytes 0 to 4095 are random, 4096 to 12287 patterned, and 12288 starts a random block again.
    // The fixed seed makes the data the same on each run.
    for (std::size_t i = 0; i < data_.size(); ++i)
      data_[i] = (i / 4096) % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>(i % 251);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a tool reads it.
    std::ofstream(dir_ / "image.img", std::ios::binary).write(data_.data(), data_.size());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void sh(const std::string& cmd) {
    // A failed ASSERT returns from sh, not from the test that called it.
    ASSERT_EQ(std::system(("cd " + dir_.string() + " && " + cmd).c_str()), 0) << cmd;
  }
  fs::path dir_;
  std::string data_;
  std::atomic<bool> stop{false};
};

}  // namespace

TEST_F(Unpack, XzAndGzipGiveTheImageWithProgress) {
  // The -k keeps image.img in place, which the gzip step after xz still needs.
  sh("xz -T1 -k -3 image.img && gzip -k image.img");
  for (auto [name, gzip] : {std::pair{"image.img.xz", false}, std::pair{"image.img.gz", true}}) {
    std::vector<std::pair<std::uint64_t, bool>> calls;
    auto r = unpack_image_file(dir_ / name, dir_ / "out.img", gzip, stop,
                               [&](std::uint64_t d, bool f) { calls.emplace_back(d, f); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test_files::read_text(dir_ / "out.img"), data_) << name;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t(data_.size()), true));
  }
}

TEST_F(Unpack, ConcatenatedGzipMembersAndTrailingGarbage) {
  // A gzip file may hold several members one after the other, and their contents must come out
  // joined. The 100 zero bytes after the last member of b.gz are no member and must not turn into
  // an error.
  sh("printf 'hello ' | gzip > a.gz && printf 'world' | gzip >> a.gz && cp a.gz b.gz && "
     "head -c 100 /dev/zero >> b.gz");
  for (auto name : {"a.gz", "b.gz"}) {
    ASSERT_TRUE(unpack_image_file(dir_ / name, dir_ / "out.img", true, stop, nullptr));
    EXPECT_EQ(test_files::read_text(dir_ / "out.img"), "hello world");
  }
}

TEST_F(Unpack, EmptyStreamGivesEmptyTargetAndOneFinalCall) {
  sh(": > empty && xz -k empty");
  int calls = 0;
  ASSERT_TRUE(unpack_image_file(dir_ / "empty.xz", dir_ / "out.img", false, stop,
                                [&](std::uint64_t d, bool f) {
                                  ++calls;
                                  EXPECT_EQ(d, 0u);
                                  EXPECT_TRUE(f);
                                }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fs::file_size(dir_ / "out.img"), 0u);
}

TEST_F(Unpack, CorruptOrTruncatedInputIsADecompressionError) {
  // The dd step overwrites the one byte at offset 5000, and conv=notrunc keeps the rest of the
  // file. image.img itself is neither format and is tried as both.
  sh("xz -k image.img && gzip -k image.img && head -c 200000 image.img.xz > cut.xz && "
     "head -c 200000 image.img.gz > cut.gz && cp image.img.xz flip.xz && "
     "printf '\\x55' | dd of=flip.xz bs=1 seek=5000 conv=notrunc status=none");
  for (auto [name, gzip] :
       {std::pair{"cut.xz", false}, std::pair{"cut.gz", true}, std::pair{"flip.xz", false},
        std::pair{"image.img", false}, std::pair{"image.img", true}}) {
    auto r = unpack_image_file(dir_ / name, dir_ / "out.img", gzip, stop, nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("Decompression error: ")) << r.error();
    EXPECT_TRUE(fs::exists(dir_ / "out.img"));  // the part written stays
  }
}

TEST_F(Unpack, OpenCreateAndCancelTexts) {
  auto r = unpack_image_file(dir_ / "missing.xz", dir_ / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(), "Failed to open image: No such file or directory (os error 2)");
  // The input is opened before the target is created, so a missing input leaves no empty out.img.
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
  sh("xz -k image.img");
  r = unpack_image_file(dir_ / "image.img.xz", dir_ / "no" / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(),
            "Failed to create decompressed file: No such file or directory (os error 2)");
  // Raised before the call, so the cancel is seen at the start and no target is left.
  stop = true;
  r = unpack_image_file(dir_ / "image.img.xz", dir_ / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(), "Flash cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
}
