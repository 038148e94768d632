/*
 * Tests the unpacking of xz and gzip images at two levels. The first fixture drives the job: it
 * chooses the cached copy's path, decides whether an existing copy can be reused, unpacks through
 * a .partial file, renames it into place, writes a .source stamp and reports progress to a sink.
 * The second fixture drives the decoder that streams one archive into a target file. Archives are
 * made with the command-line tools, so xz, gzip and a shell must be installed. Both fixtures use a
 * new temporary folder and a lowered stop flag for each test.
 */
#include "vexmora/flasher-ops/jobs/unpacking.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/message_recorder.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/scratch_mounts.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

using test::jobs::Recorder;

// Returns a set, so the unspecified order of directory iteration cannot affect a comparison. It
// looks at one level only, so the contents of subfolders do not show up.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A folder standing for the image cache, with a 3 MiB image in xz and gzip form.
class UnpackJobs : public testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vx-unpackjobs");
    ASSERT_FALSE(root_.empty());
    cache_ = root_ / "images";
    fs::create_directories(cache_);
    // The fixed seed gives the same bytes on each run.
    std::mt19937 rng(11);
    data_.resize(3 * 1024 * 1024 + 77);
    for (std::size_t i = 0; i < data_.size(); ++i) {
      // Blocks of 8 KiB alternate between a repeating pattern and random bytes. About 1.5 MiB is
      // therefore incompressible, which keeps the archives well above the 200000 bytes at which a
      // later test cuts them, yet clearly smaller than the image.
      data_[i] = (i / 8192) % 2 ? static_cast<char>(rng()) : static_cast<char>(i % 97);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // shell reads it.
    std::ofstream(root_ / "b.img", std::ios::binary).write(data_.data(), data_.size());
    // The -k switches keep b.img for the next tool. Only the two archives move into the cache, so
    // a test starts with no unpacked copy there.
    sh("xz -T1 -3 -k b.img && gzip -k b.img && mv b.img.xz b.img.gz images/");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed ASSERT here ends this helper, not the test that called it. In SetUp the recorded
  // fatal failure still keeps the test body from running.
  void sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd '" + root_.string() + "' && " + cmd).c_str()), 0) << cmd;
  }
  // Replaces an existing file, so a test can call it again to give a cached copy an exact size.
  void touch(const fs::path& p, std::size_t bytes = 10) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }

  fs::path root_, cache_;
  std::string data_;
  // Shared with the job, so a sink can raise it while unpacking is under way.
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  Recorder recorder_;
};

}  // namespace

// The tidy removes a.img, OLD.IMG, c.img.partial and a.img.source, so the match on .img ignores
// case. Archives and files with other endings stay.
TEST_F(UnpackJobs, UnpacksIntoTheCacheAndTidiesOnlyImagesAndPartials) {
  for (const char* name :
       {"a.img", "OLD.IMG", "c.img.partial", "notes.txt", "a.img.xz", "x.iso", "a.img.source"}) {
    touch(cache_ / name);
  }
  // Only files are ours: a folder or a link that carries the name stays, and so does its target.
  fs::create_directories(cache_ / "folder.img" / "inside");
  // An empty folder matters here because a plain remove call deletes one without complaint. It
  // survives only if the entry's type is looked at first.
  fs::create_directories(cache_ / "empty.img");
  touch(root_ / "elsewhere.img");
  fs::create_symlink(root_ / "elsewhere.img", cache_ / "link.img");
  // The result holds true when the image was unpacked and false when an existing copy was reused.
  auto ran = unpack_image(cache_ / "b.img.xz", cache_ / "b.img", recorder_.sink(), stop_);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(test::files::read_text(cache_ / "b.img"), data_);
  // The stamp b.img.source is new, and no b.img.partial is left after the rename.
  EXPECT_EQ(names_in(cache_),
            (std::set<std::string>{"b.img", "b.img.source", "b.img.xz", "b.img.gz", "notes.txt",
                                   "a.img.xz", "x.iso", "folder.img", "empty.img", "link.img"}));
  EXPECT_TRUE(fs::exists(cache_ / "folder.img" / "inside"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.img"));

  auto progress = recorder_.only(FlashMessageKind::Decompressing);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().done, 0u);
  EXPECT_EQ(progress.front().total, 0u);
  EXPECT_EQ(progress.front().percent, 0.0);
  // The unpacked size is not known until the stream ends, so the messages in between carry a total
  // and a percentage of 0. The bounds leave out the first and last messages, which are checked
  // separately.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].total, 0u);
    EXPECT_EQ(progress[i].percent, 0.0);
  }
  EXPECT_EQ(progress.back().done, data_.size());
  EXPECT_EQ(progress.back().total, data_.size());
  EXPECT_EQ(progress.back().percent, 100.0);
  EXPECT_EQ(progress.back().speed, 0u);
}

TEST_F(UnpackJobs, AnUnpackedCopyIsReusedOnlyWhenItIsAtLeastTheCompressedSize) {
  // The size rule compares the copy with the archive, not with the true image size. A copy exactly
  // as large as the archive is kept, and one byte less makes it unpack again.
  const auto compressed = fs::file_size(cache_ / "b.img.xz");
  struct Case {
    std::size_t existing;
    bool unpacks;
  } cases[] = {{compressed, false}, {compressed + 1, false}, {compressed - 1, true}};
  const auto identity = source_identity(cache_ / "b.img.xz");
  ASSERT_TRUE(identity);
  for (const auto& c : cases) {
    touch(cache_ / "b.img", c.existing);
    // A matching stamp is written each time, so the size alone decides the outcome.
    test::files::write_text(source_stamp_path(cache_ / "b.img"), *identity);
    // This unrelated image shows whether the tidy ran: it disappears when the job unpacks and
    // stays when the copy is reused.
    touch(cache_ / "a.img");
    Recorder recorder;
    auto ran = unpack_image(cache_ / "b.img.xz", cache_ / "b.img", recorder.sink(), stop_);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, c.unpacks) << c.existing;
    if (c.unpacks) {
      EXPECT_EQ(test::files::read_text(cache_ / "b.img"), data_);
      EXPECT_FALSE(fs::exists(cache_ / "a.img"));
    } else {
      EXPECT_EQ(fs::file_size(cache_ / "b.img"), c.existing);
      EXPECT_TRUE(fs::exists(cache_ / "a.img")) << "no tidy when the copy is reused";
      EXPECT_TRUE(recorder.messages.empty());
    }
  }
}

TEST_F(UnpackJobs, ACopyFromAnotherFileOfTheSameNameIsUnpackedAgain) {
  // The first archive is kept outside the cache so that its exact bytes can be put back later.
  sh("cp images/b.img.gz first.gz");
  ASSERT_TRUE(unpack_image(cache_ / "b.img.gz", cache_ / "b.img", recorder_.sink(), stop_));
  // Republished under the same name: new bytes, a new modification time.
  std::string other = data_;
  // Reversing keeps the length, so the stale copy has the same size as the new image. The size
  // rule cannot tell them apart; the stamp has to.
  std::reverse(other.begin(), other.end());
  std::ofstream(root_ / "b.img", std::ios::binary).write(other.data(), other.size());
  sh("gzip -c b.img > images/b.img.gz.new && mv images/b.img.gz.new images/b.img.gz");
  auto ran = unpack_image(cache_ / "b.img.gz", cache_ / "b.img", recorder_.sink(), stop_);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*ran);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two images of 3 MiB.
  EXPECT_TRUE(test::files::read_text(cache_ / "b.img") == other);
  // The stamp must follow the archive that was just unpacked, or the next call would judge the
  // copy by the old identity.
  EXPECT_EQ(test::files::read_text(source_stamp_path(cache_ / "b.img")),
            source_identity(cache_ / "b.img.gz"));

  // Rewritten in place (the download engine truncates and refills the same file).
  {
    std::ofstream(cache_ / "b.img.gz", std::ios::binary | std::ios::trunc)
        << test::files::read_text(root_ / "first.gz");
  }
  ran = unpack_image(cache_ / "b.img.gz", cache_ / "b.img", recorder_.sink(), stop_);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*ran);
  EXPECT_TRUE(test::files::read_text(cache_ / "b.img") == data_);
}

TEST_F(UnpackJobs, FormatFollowsTheLowerCasedNameGzipOnlyForGz) {
  // The name chooses the decoder, not the content. A file without an extension is read as xz, so
  // noext works, while gzip data named .bin fails.
  sh("cp images/b.img.gz IMAGE.GZ && cp images/b.img.xz image.XZ && cp images/b.img.xz noext && "
     "cp images/b.img.gz gzip-named.bin");
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"IMAGE.GZ", true}, {"image.XZ", true}, {"noext", true}, {"gzip-named.bin", false}};
  for (const auto& c : cases) {
    auto source = root_ / c.name;
    // The third argument is the lower-cased name used for the choice. The path itself keeps its
    // case, as the error text shows.
    auto done = run_unpack_job(source, root_ / "out.img", lower_path_text(source),
                               ignore_flash_message(), stop_);
    if (c.ok) {
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(test::files::read_text(root_ / "out.img"), data_) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(),
                "Decompression error: " + source.string() + ": File format not recognized");
    }
  }
}

TEST_F(UnpackJobs, AnEmptyStreamGivesAnEmptyImageAndOneFinalMessage) {
  sh("xz -c < /dev/null > empty.img.xz");
  auto done = run_unpack_job(root_ / "empty.img.xz", root_ / "empty.img", "empty.img.xz",
                             recorder_.sink(), stop_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::file_size(root_ / "empty.img"), 0u);
  auto progress = recorder_.only(FlashMessageKind::Decompressing);
  // With no data there is just the opening message and the final one. The final one still says 100
  // percent, although it reports 0 of 0 bytes.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].done, 0u);
  EXPECT_EQ(progress[1].total, 0u);
  EXPECT_EQ(progress[1].percent, 100.0);
}

TEST_F(UnpackJobs, CancelDeletesThePartialFile) {
  // The first message is sent before the worker starts; the worker sees the raised flag at once.
  auto sink = make_sink([this](const FlashJobMessage&) { stop_->store(true); });
  auto ran = unpack_image(cache_ / "b.img.xz", cache_ / "b.img", sink, stop_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Flash cancelled");
  // Neither b.img.partial, b.img nor a stamp remains, so a later call finds no half-written copy
  // to reuse.
  EXPECT_EQ(names_in(cache_), (std::set<std::string>{"b.img.xz", "b.img.gz"}));
}

TEST_F(UnpackJobs, CorruptOrShortInputLeavesNoImage) {
  // One archive is cut inside its data and the other has no bytes at all. An empty file is an
  // error, unlike a valid stream that holds no data.
  sh("head -c 200000 images/b.img.xz > images/cut.img.xz && : > images/empty.img.gz");
  for (const char* name : {"cut.img.xz", "empty.img.gz"}) {
    // Drops only the last extension, so cut.img.xz gives cut.img.
    std::string stem = fs::path(name).stem().string();
    auto ran = unpack_image(cache_ / name, cache_ / stem, recorder_.sink(), stop_);
    ASSERT_FALSE(ran) << name;
    // Finding the text at position 0 makes this a test of the prefix. The decoder's own wording
    // after it is left open.
    EXPECT_EQ(ran.error().rfind("Decompression error: " + (cache_ / name).string() + ": ", 0), 0u)
        << ran.error();
    EXPECT_EQ(names_in(cache_),
              (std::set<std::string>{"b.img.xz", "b.img.gz", "cut.img.xz", "empty.img.gz"}));
  }
}

TEST_F(UnpackJobs, ADiskTooSmallForTheImageIsLeftWithoutAPartialFile) {
  VEXMORA_NEEDS_ROOT("a mount namespace of its own");
  // The mounts are private to this process, so the small disk does not appear in the rest of the
  // system.
  if (auto why = test::files::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
  // Room for the compressed image and a MiB more, not for the unpacked one.
  const auto compressed = fs::file_size(cache_ / "b.img.xz");
  // Once the archive is copied in, about 1 MiB is free, while the image needs 3 MiB and 77 bytes.
  // The write therefore fails partway.
  test::files::SmallTmpfs disk(compressed + (1 << 20));
  fs::copy_file(cache_ / "b.img.xz", disk.path() / "b.img.xz");
  auto ran = unpack_image(disk.path() / "b.img.xz", disk.path() / "b.img", recorder_.sink(), stop_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Write error: No space left on device (os error 28)");
  // The partial file has to go after a failed write, or it would keep the disk full for the next
  // attempt.
  EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"b.img.xz"}));

  // The space is there again for the next attempt.
  ASSERT_TRUE(disk.resize(compressed + 8 * (1 << 20)));
  ran = unpack_image(disk.path() / "b.img.xz", disk.path() / "b.img", recorder_.sink(), stop_);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(test::files::read_text(disk.path() / "b.img"), data_);
}

TEST_F(UnpackJobs, FailuresOfTheCacheFolderAndTheRename) {
  // A target without a folder.
  auto ran = unpack_image(cache_ / "b.img.xz", "b.img", ignore_flash_message(), stop_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "The image cache has no folder");

  // A folder in the target's place: the unpacking completes, the rename cannot replace it.
  fs::create_directories(cache_ / "b.img" / "inside");
  ran = unpack_image(cache_ / "b.img.xz", cache_ / "b.img", ignore_flash_message(), stop_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().rfind("Failed to keep the image: ", 0), 0u) << ran.error();
  EXPECT_NE(ran.error().find("(os error "), std::string::npos) << ran.error();
  // A failed rename keeps the finished partial file, unlike a cancel or a decoding error, which
  // deletes it.
  EXPECT_EQ(test::files::read_text(cache_ / "b.img.partial"), data_);
}

TEST_F(UnpackJobs, AWorkerThatPanicsIsReportedAsAFailedTask) {
  auto sink = make_sink([](const FlashJobMessage& m) {
    // Panics on the final message, after the data is decoded. The job must turn that into an error
    // carrying the panic text instead of bringing down the process.
    if (std::get<ProgressPayload>(m.payload).percent == 100.0) panic("sink lost its window");
  });
  auto done = run_unpack_job(cache_ / "b.img.gz", root_ / "out.img", "b.img.gz", sink, stop_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Decompress task failed: sink lost its window");
}

TEST_F(UnpackJobs, UnpackedImagePathOnlyForCompressedImagesDirectlyInTheCache) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(cache_ / "sub");
  fs::create_symlink(cache_, root_ / "cache-link");
  // The folder lookup can itself fail, so the function takes a result rather than a plain path.
  const Result<fs::path> cache = cache_;
  // Only the last extension is removed and the rest keeps its case: B.IMG.GZ gives B.IMG, and a.xz
  // gives a. The image must lie directly in the cache, so the subfolder is refused too. Several of
  // these files do not exist, so the answer cannot depend on the image being there.
  struct Case {
    fs::path image;
    std::optional<fs::path> expected;
  } cases[] = {
      {cache_ / "b.img.xz", cache_ / "b.img"},
      {cache_ / "B.IMG.GZ", cache_ / "B.IMG"},
      {cache_ / "b.img", std::nullopt},
      {cache_ / "a.xz", cache_ / "a"},
      {cache_ / ".xz", std::nullopt},  // the file itself would pass for its copy
      {cache_ / "sub" / "b.img.xz", std::nullopt},
      {root_ / "elsewhere" / "b.img.xz", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpacked_image_path(c.image, cache), c.expected) << c.image;
  }
  // Compared after canonicalisation; an unknown or missing cache folder gives none.
  EXPECT_EQ(unpacked_image_path(cache_ / "b.img.xz", Result<fs::path>(root_ / "cache-link")),
            cache_ / "b.img");
  EXPECT_EQ(unpacked_image_path(cache_ / "b.img.xz", Result<fs::path>(fail("no cache"))),
            std::nullopt);
  EXPECT_EQ(unpacked_image_path(cache_ / "b.img.xz", Result<fs::path>(root_ / "missing")),
            std::nullopt);
}

// The decoders and the streaming into the target.
namespace {

class Unpack : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vx-unpack");
    // 3 MiB of mixed content so the decoders run several rounds.
    std::mt19937 rng(7);
    data_.resize(3 * 1024 * 1024 + 123);
    // One 4 KiB block in three is random, about 1 MiB in all. The archives thus stay large enough
    // for the cuts and the flipped byte below to land inside the data.
    for (std::size_t i = 0; i < data_.size(); ++i)
      data_[i] = (i / 4096) % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>(i % 251);
    std::ofstream(dir_ / "image.img", std::ios::binary).write(data_.data(), data_.size());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + dir_.string() + " && " + cmd).c_str()), 0) << cmd;
  }
  fs::path dir_;
  std::string data_;
  // The decoder takes the flag directly. Raising it in one test does not reach the next, since
  // each test gets its own fixture.
  std::atomic<bool> stop{false};
};

}  // namespace

TEST_F(Unpack, XzAndGzipGiveTheImageWithProgress) {
  sh("xz -T1 -k -3 image.img && gzip -k image.img");
  // At this level the caller picks the decoder with a flag.
  for (auto [name, gzip] : {std::pair{"image.img.xz", false}, std::pair{"image.img.gz", true}}) {
    std::vector<std::pair<std::uint64_t, bool>> calls;
    auto r = unpack_image_file(dir_ / name, dir_ / "out.img", gzip, stop,
                               [&](std::uint64_t d, bool f) { calls.emplace_back(d, f); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::files::read_text(dir_ / "out.img"), data_) << name;
    ASSERT_FALSE(calls.empty());
    // The last call carries the full unpacked size and marks the end with true.
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t(data_.size()), true));
  }
}

// Every stream of an xz file and every member of a gzip file is part of the image, as the
// command-line tools read them.
TEST_F(Unpack, EveryStreamAndMemberIsDecoded) {
  // The second part starts at byte 1500001, counted from 1, so the two join without gap or
  // overlap: 1500000 + 1645851 = 3145851 bytes. A decoder that stopped after the first part would
  // yield only 1500000.
  sh("head -c 1500000 image.img > a && tail -c +1500001 image.img > b && "
     "xz -T1 -c a > two.xz && xz -T1 -c b >> two.xz && gzip -c a > two.gz && gzip -c b >> two.gz "
     "&& "
     "xz -dc two.xz > two.xz.expected && gzip -dc two.gz > two.gz.expected");
  for (auto [name, gzip] : {std::pair{"two.xz", false}, std::pair{"two.gz", true}}) {
    // Progress is optional, and a null callback is accepted.
    auto r = unpack_image_file(dir_ / name, dir_ / "out.img", gzip, stop, nullptr);
    ASSERT_TRUE(r) << name << ": " << r.error();
    auto out = test::files::read_text(dir_ / "out.img");
    EXPECT_EQ(out.size(), data_.size()) << name;
    EXPECT_TRUE(out == test::files::read_text(dir_ / (std::string(name) + ".expected"))) << name;
  }
}

TEST_F(Unpack, ConcatenatedGzipMembersAndTrailingGarbage) {
  // The second archive has 100 zero bytes after its last member. They are ignored, as long as
  // complete members came before them.
  sh("printf 'hello ' | gzip > a.gz && printf 'world' | gzip >> a.gz && cp a.gz b.gz && "
     "head -c 100 /dev/zero >> b.gz");
  for (auto name : {"a.gz", "b.gz"}) {
    ASSERT_TRUE(unpack_image_file(dir_ / name, dir_ / "out.img", true, stop, nullptr));
    EXPECT_EQ(test::files::read_text(dir_ / "out.img"), "hello world");
  }
}

TEST_F(Unpack, EmptyStreamGivesEmptyTargetAndOneFinalCall) {
  sh(": > empty && xz -k empty");
  int calls = 0;
  ASSERT_TRUE(unpack_image_file(dir_ / "empty.xz", dir_ / "out.img", false, stop,
                                [&](std::uint64_t d, bool f) {
                                  // The decoder makes no opening call. The first message seen in
                                  // the job tests is sent by the job itself.
                                  ++calls;
                                  EXPECT_EQ(d, 0u);
                                  EXPECT_TRUE(f);
                                }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fs::file_size(dir_ / "out.img"), 0u);
}

TEST_F(Unpack, CorruptOrTruncatedInputIsADecompressionError) {
  // Cut inside the data, cut just before the end of the last stream or member, empty files, a
  // flipped byte and plain bytes.
  sh("xz -k image.img && gzip -k image.img && head -c 200000 image.img.xz > cut.xz && "
     "head -c 200000 image.img.gz > cut.gz && cp image.img.xz flip.xz && "
     "head -c -4 image.img.xz > tail.xz && head -c -4 image.img.gz > tail.gz && "
     "cat image.img.xz tail.xz > second.xz && : > empty.xz && : > empty.gz && "
     "printf '\\x55' | dd of=flip.xz bs=1 seek=5000 conv=notrunc status=none");
  for (auto [name, gzip] :
       {std::pair{"cut.xz", false}, std::pair{"cut.gz", true}, std::pair{"tail.xz", false},
        std::pair{"tail.gz", true}, std::pair{"second.xz", false}, std::pair{"empty.xz", false},
        std::pair{"empty.gz", true}, std::pair{"flip.xz", false}, std::pair{"image.img", false},
        std::pair{"image.img", true}}) {
    auto r = unpack_image_file(dir_ / name, dir_ / "out.img", gzip, stop, nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("Decompression error: " + (dir_ / name).string() + ": "))
        << r.error();
    EXPECT_FALSE(fs::exists(dir_ / "out.img")) << name;  // no short image is left
  }
}

TEST_F(Unpack, OpenCreateAndCancelTexts) {
  auto r = unpack_image_file(dir_ / "missing.xz", dir_ / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(), "Failed to open image: No such file or directory (os error 2)");
  // The source is opened before the target is created, so a missing archive leaves no empty image
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
  sh("xz -k image.img");
  r = unpack_image_file(dir_ / "image.img.xz", dir_ / "no" / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(),
            "Failed to create decompressed file: No such file or directory (os error 2)");
  // Raised before the call, so the decoder must check the flag even when nobody changes it during
  // the work.
  stop = true;
  r = unpack_image_file(dir_ / "image.img.xz", dir_ / "out.img", false, stop, nullptr);
  EXPECT_EQ(r.error(), "Flash cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
}
