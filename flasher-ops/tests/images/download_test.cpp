#include "vexmora/flasher-ops/images/download.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_server.hpp"
#include "images/download_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/scratch_mounts.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace test::download;
using namespace std::chrono_literals;
using test::files::read_text;
using ::testing::ElementsAre;

using test::files::kMiB;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : server_(make_image(4 * kMiB + 123)) {}

  Result<records::PreparedImage> download(std::string_view path = "/os/vexmora-1.0.img.xz") {
    stats_ = {};
    events_.clear();
    return download_file(
        images_, server_.url(path), server_.url("/sum"),
        [this](const DownloadProgress& p) { events_.push_back(p); }, server_.cancel, stats_,
        options_);
  }
  fs::path image_path() const { return images_ / "vexmora-1.0.img.xz"; }
  fs::path sidecar(std::string_view suffix) const { return path_with_suffix(image_path(), suffix); }
  std::string digest() const { return sha_of(server_.image()); }
  std::string mismatch(std::string_view stored) const {
    return fmt::format("Checksum mismatch after download (expected {}, got {})", digest(),
                       sha_of(stored));
  }

  ImageServer server_;
  test::files::TempDir folder_{"vexmora-download"};
  fs::path images_ = folder_.path() / "images";
  DownloadStats stats_;
  std::vector<DownloadProgress> events_;
  std::vector<std::chrono::milliseconds> waits_;
  DownloadOptions options_{.retry_step = 1ms, .on_retry_wait = [this](std::chrono::milliseconds d) {
                             waits_.push_back(d);
                           }};
};

TEST_F(DownloadTest, FreshDownloadIsVerifiedStampedAndThenServedFromTheCache) {
  std::string upper = digest();
  for (auto& c : upper) c = ascii_upper(c);
  server_.set_checksum(upper + "  vexmora-1.0.img.xz\n");

  auto first = download();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (records::PreparedImage{image_path().string(), digest(), false}));
  EXPECT_EQ(read_text(image_path()), server_.image());
  EXPECT_EQ(read_text(sidecar(".cache")), fmt::format("{} {}", digest(), server_.image().size()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back(),
            (DownloadProgress{server_.image().size(), server_.image().size(), 100.0, 0}));
  for (const auto& e : events_) EXPECT_EQ(e.total_bytes, server_.image().size());
  EXPECT_EQ(stats_.retries + stats_.restarts + stats_.resumed_bytes, 0u);

  // A second call asks only for the checksum.
  auto again = download();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->cached);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.ranges().size(), 1u);

  // A stamp differing only in case still counts; one of another size leads to a full hash that
  // matches and rewrites the stamp.
  write_file(sidecar(".cache"), upper + " " + std::to_string(server_.image().size()));
  EXPECT_EQ(check_cached_download(image_path(), digest()), true);
  write_file(sidecar(".cache"), digest() + " 5");
  EXPECT_EQ(check_cached_download(image_path(), upper), true);
  EXPECT_EQ(read_text(sidecar(".cache")), upper + " " + std::to_string(server_.image().size()));
  EXPECT_EQ(server_.ranges().size(), 1u);

  // A copy whose bytes are wrong is removed with its sidecars and downloaded afresh.
  write_file(image_path(), "tampered");
  write_file(sidecar(".cache"), digest() + " 9");
  auto fresh = download();
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(read_text(image_path()), server_.image());
  EXPECT_THAT(server_.ranges(), ElementsAre("", ""));
}

TEST_F(DownloadTest, ChecksumProblemsEndTheCallBeforeTheImageIsAsked) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"", 200, "Invalid SHA-256 (expected 64 hex chars, got 0)"},
      {"  \n", 200, "Invalid SHA-256 (expected 64 hex chars, got 0)"},
      {"<html><body>Not found</body></html>", 404,
       "Invalid SHA-256 (expected 64 hex chars, got 15)"},
      {std::string(63, 'a') + "g file", 200, "Invalid SHA-256 (expected 64 hex chars, got 64)"},
  };
  for (const auto& c : cases) {
    server_.set_checksum(c.body, c.status);
    auto r = download();
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto unreachable = download_file(folder_.path(), server_.url("/x.img"), "http://127.0.0.1:1/sum",
                                   nullptr, server_.cancel, stats_);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error(), ::testing::StartsWith("Failed to fetch checksum: "));
  EXPECT_TRUE(server_.ranges().empty());
  EXPECT_FALSE(fs::exists(folder_.path() / "images"));

  // A folder that cannot be made.
  server_.set_checksum(digest());
  write_file(folder_.path() / "file", "");
  auto blocked = download_file(folder_.path() / "file" / "images", server_.url("/a.img"),
                               server_.url("/sum"), nullptr, server_.cancel, stats_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Failed to create cache dir: Not a directory (os error 20)");
}

TEST_F(DownloadTest, AUrlWithoutAFileNameStoresImageImgXz) {
  for (const char* path : {"/releases/", "/releases/%2e%2e", "/"}) {
    auto r = download(path);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
    EXPECT_EQ(fs::path(r->image_path), folder_.path() / "images" / "image.img.xz") << path;
  }
}

TEST_F(DownloadTest, ABrokenConnectionLeavesAMarkerAndTheNextCallResumesThere) {
  server_.plan({{Plan::BreakAt, 0, 3 * kMiB},
                {Plan::Status, 503},
                {Plan::Status, 503},
                {Plan::Status, 503},
                {Plan::Status, 503},
                {Plan::Status, 503},
                {Plan::Status, 503}});
  auto broken = download();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Download failed: HTTP 503 Service Unavailable");
  EXPECT_EQ(stats_.retries, 6u);
  // One step after the attempt that made progress, then 1, 2, 4, 8 and 16 steps.
  EXPECT_THAT(waits_, ElementsAre(1ms, 1ms, 2ms, 4ms, 8ms, 16ms));
  EXPECT_EQ(read_text(sidecar(".part")), digest() + " 3145728");
  EXPECT_EQ(fs::file_size(image_path()), 3 * kMiB);
  // Each retry wait was announced with speed 0.
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const DownloadProgress& p) {
                            return p.downloaded_bytes == 3 * kMiB && p.speed_bps == 0;
                          }),
            6);

  auto resumed = download();
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_FALSE(resumed->cached);
  EXPECT_EQ(server_.ranges().back(), "bytes=3145728-");
  EXPECT_EQ(stats_.resumed_bytes, 3 * kMiB);
  EXPECT_EQ(stats_.restarts, 0u);
  EXPECT_EQ(read_text(image_path()), server_.image());
  EXPECT_FALSE(fs::exists(sidecar(".part")));
}

TEST_F(DownloadTest, AResumedPartIsHashedAgainFromWhatTheFileHolds) {
  // A break at 3 MiB, then a final status: the marker says 3 MiB are stored.
  server_.plan({{Plan::BreakAt, 0, 3 * kMiB}, {Plan::Status, 404}});
  ASSERT_FALSE(download().has_value());
  ASSERT_EQ(read_text(sidecar(".part")), digest() + " 3145728");

  // One stored byte changes behind the marker's back; its size stays.
  std::string stored = read_text(image_path());
  stored[1000] ^= 1;
  write_file(image_path(), stored);
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(server_.ranges().back(), "bytes=3145728-");
  // The digest covers the changed byte and every byte after it, in order.
  EXPECT_EQ(r.error(), mismatch(stored + server_.image().substr(3 * kMiB)));
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  auto fresh = download();
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(server_.ranges().back(), "");
  EXPECT_TRUE(read_text(image_path()) == server_.image());
}

// A part whose bytes change where no file time can show it: below the file system, on the disk of
// a loop-mounted ext4 that is unmounted for the edit. Inode, size and times stay as the download
// left them; only hashing the part again can tell.
TEST_F(DownloadTest, APartChangedBelowTheFileSystemIsCaughtWhenItIsResumed) {
  VEXMORA_NEEDS_ROOT("a mount namespace of its own");
  if (auto why = test::files::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
  test::files::TempDir scratch("vexmora-below-fs");
  const fs::path disk = scratch / "disk.ext4", mounted = scratch / "mnt";
  fs::create_directories(mounted);
  write_file(disk, "");
  fs::resize_file(disk, 32 * kMiB);
  auto sh = [](const std::string& line) {
    auto run = test::shell::run(line);
    EXPECT_EQ(run.status, 0) << line << ": " << run.output;
    return run.status == 0;
  };
  const std::string mount = "mount -o loop " + test::shell::q(disk) + " " + test::shell::q(mounted);
  ASSERT_TRUE(sh(test::tools::find("mkfs.ext4") + " -q -F " + test::shell::q(disk)));
  ASSERT_TRUE(sh(mount));
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  images_ = mounted / "images";

  server_.plan({{Plan::BreakAt, 0, 3 * kMiB}, {Plan::Status, 404}});
  ASSERT_FALSE(download().has_value());
  ASSERT_EQ(read_text(sidecar(".part")), digest() + " 3145728");
  struct stat before{};
  ASSERT_EQ(::stat(image_path().c_str(), &before), 0);

  // Four bytes of the stored part, found on the disk by the bytes around them.
  ASSERT_TRUE(sh("umount " + test::shell::q(mounted)));
  std::string raw = read_text(disk);
  const std::size_t at = 1000;
  auto on_disk = raw.find(server_.image().substr(at - 64, 128));
  ASSERT_NE(on_disk, std::string::npos);
  std::string stored = server_.image().substr(0, 3 * kMiB);
  for (std::size_t i = 0; i < 4; ++i) {
    stored[at + i] ^= 0x5a;
    raw[on_disk + 64 + i] ^= 0x5a;
  }
  write_file(disk, raw);
  ASSERT_TRUE(sh(mount));
  struct stat after{};
  ASSERT_EQ(::stat(image_path().c_str(), &after), 0);
  // The device number is the loop device's the mount got, which the file has no part in.
  EXPECT_EQ(std::tie(after.st_ino, after.st_size), std::tie(before.st_ino, before.st_size));
  EXPECT_EQ(std::tie(after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_ctim.tv_sec,
                     after.st_ctim.tv_nsec),
            std::tie(before.st_mtim.tv_sec, before.st_mtim.tv_nsec, before.st_ctim.tv_sec,
                     before.st_ctim.tv_nsec));
  ASSERT_EQ(read_text(image_path()), stored);

  // Resumed at the marker, and the digest over the changed part is not the published one.
  auto resumed = download();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(server_.ranges().back(), "bytes=3145728-");
  EXPECT_EQ(resumed.error(), mismatch(stored + server_.image().substr(3 * kMiB)));
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  // Done again from byte 0, and only then cached.
  auto again = download();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(server_.ranges().back(), "");
  EXPECT_TRUE(read_text(image_path()) == server_.image());
  auto cached = download();
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_TRUE(cached->cached);
}

TEST_F(DownloadTest, AFullDiskKeepsAMarkerTheNextCallResumesFrom) {
  VEXMORA_NEEDS_ROOT("a mount namespace of its own");
  if (auto why = test::files::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
  test::files::SmallTmpfs disk(5 * kMiB / 2);
  images_ = disk.path() / "images";

  auto full = download();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Failed to write chunk: No space left on device (os error 28)");
  // Whichever marker stands, old or new, is whole and counts bytes the part holds.
  auto marker = read_cache_stamp(sidecar(".part"));
  ASSERT_TRUE(marker.has_value()) << read_text(sidecar(".part"));
  EXPECT_EQ(marker->digest, digest());
  EXPECT_GT(marker->size, 0u);
  EXPECT_LE(marker->size, fs::file_size(image_path()));
  EXPECT_TRUE(read_text(image_path()).substr(0, marker->size) ==
              server_.image().substr(0, marker->size));
  EXPECT_FALSE(fs::exists(sidecar(".part.tmp")));

  ASSERT_TRUE(disk.resize(16 * kMiB));
  auto resumed = download();
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(server_.ranges().back(), fmt::format("bytes={}-", marker->size));
  EXPECT_EQ(stats_.resumed_bytes, marker->size);
  EXPECT_TRUE(read_text(image_path()) == server_.image());
}

TEST_F(DownloadTest, APanicOnTheHashTaskFailsTheDownloadAndTheNextCallResumes) {
  options_.on_hashed = [](std::uint64_t hashed) {
    if (hashed >= 2 * kMiB) panic("the hash lost its place");
  };
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to hash file: the hash lost its place");
  // What was stored is still good: it is marked, and taken up again (and hashed again).
  auto marker = read_cache_stamp(sidecar(".part"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_GT(marker->size, 0u);

  options_.on_hashed = {};
  auto resumed = download();
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(stats_.resumed_bytes, marker->size);
  EXPECT_TRUE(read_text(image_path()) == server_.image());
}

TEST_F(DownloadTest, AFailedWriteMarksOnlyTheBytesThatReachedTheFile) {
  // Files of this process may not grow past 2.5 MiB while the call runs; the write past that
  // fails with EFBIG instead of raising SIGXFSZ.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 5 * kMiB / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = download();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write chunk: File too large (os error 27)");
  auto marker = read_cache_stamp(sidecar(".part"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_GT(marker->size, 0u);
  EXPECT_LE(marker->size, fs::file_size(image_path()));
  EXPECT_TRUE(read_text(image_path()).substr(0, marker->size) ==
              server_.image().substr(0, marker->size));

  auto resumed = download();
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(server_.ranges().back(), fmt::format("bytes={}-", marker->size));
  EXPECT_TRUE(read_text(image_path()) == server_.image());
}

TEST_F(DownloadTest, AnAnswerThatDoesNotContinueAtTheOffsetRestartsFromZero) {
  for (auto kind : {Plan::IgnoreRange, Plan::WrongStart}) {
    fs::create_directories(image_path().parent_path());
    // A stored first MiB, with garbage behind it that the resume cuts off.
    write_file(image_path(), server_.image().substr(0, kMiB) + "garbage");
    write_file(sidecar(".part"), digest() + " " + std::to_string(kMiB));
    fs::remove(sidecar(".cache"));
    server_.plan({{kind}});
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(server_.ranges().back(), "bytes=1048576-");
    EXPECT_EQ(stats_.restarts, 1u);
    EXPECT_EQ(stats_.resumed_bytes, 0u);
    EXPECT_EQ(read_text(image_path()), server_.image());
  }
}

TEST_F(DownloadTest, AMarkerThatDoesNotQualifyIsIgnored) {
  fs::create_directories(image_path().parent_path());
  for (std::string marker :
       {std::string("0000 1024"), digest() + " 0", digest() + " 99999999", digest() + " x"}) {
    write_file(image_path(), server_.image().substr(0, 1024));
    write_file(sidecar(".part"), marker);
    fs::remove(sidecar(".cache"));
    auto r = download();
    ASSERT_TRUE(r.has_value()) << marker << ": " << r.error();
    EXPECT_EQ(server_.ranges().back(), "") << marker;
    EXPECT_EQ(read_text(image_path()), server_.image());
  }
}

TEST_F(DownloadTest, FinalStatusesEndAtOnceAndShortBodiesAreRetriedFromTheNewOffset) {
  server_.plan({{Plan::Status, 404}});
  auto missing = download();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(stats_.retries, 0u);
  EXPECT_EQ(server_.ranges().size(), 1u);
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  server_.plan({{Plan::Status, 418}});
  EXPECT_EQ(download().error(), "Download failed: HTTP 418 I'm a teapot");
  // A 5xx is retried, and after six in a row without progress the last one is the error.
  options_.retry_step = 0ms;
  server_.plan(std::vector<Plan>(6, {Plan::Status, 599}));
  EXPECT_EQ(download().error(), "Download failed: HTTP 599 <unknown status code>");
  EXPECT_EQ(stats_.retries, 5u);
  options_.retry_step = 1ms;

  // Ends 10 bytes early: one retry after one step, from the new offset.
  const auto size = server_.image().size();
  waits_.clear();
  server_.plan({{Plan::BreakAt, 0, size - 10}});
  auto short_body = download();
  ASSERT_TRUE(short_body.has_value()) << short_body.error();
  EXPECT_EQ(stats_.retries, 1u);
  EXPECT_THAT(waits_, ElementsAre(1ms));
  EXPECT_EQ(server_.ranges().back(), fmt::format("bytes={}-", size - 10));
  EXPECT_EQ(stats_.resumed_bytes, size - 10);
}

TEST_F(DownloadTest, AnAnswerShorterThanTheDeclaredTotalIsATruncation) {
  // The first answer declares the size; later ones that end short of it are truncations.
  const auto size = server_.image().size();
  server_.plan({{Plan::BreakAt, 0, kMiB},
                {Plan::ShortRange},
                {Plan::ShortRange},
                {Plan::ShortRange},
                {Plan::ShortRange},
                {Plan::ShortRange},
                {Plan::ShortRange},
                {Plan::ShortRange}});
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Download truncated at {} of {} bytes", size - 10, size));
  EXPECT_EQ(stats_.retries, 7u);
  EXPECT_EQ(read_text(sidecar(".part")), fmt::format("{} {}", digest(), size - 10));
}

TEST_F(DownloadTest, WithoutADeclaredLengthTheTotalStaysZeroUntilTheEnd) {
  server_.plan({{Plan::NoLength}});
  auto r = download();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(events_.empty());
  for (std::size_t i = 0; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].total_bytes, 0u);
    EXPECT_EQ(events_[i].percent, 0.0);
  }
  // The last figure is the whole: done = total.
  EXPECT_EQ(events_.back(),
            (DownloadProgress{server_.image().size(), server_.image().size(), 100.0, 0}));
}

TEST(DownloadFinalFigure, AnImageThatArrivesBetweenTwoTicksStillShowsItsWhole) {
  test::files::TempDir folder("vexmora-download");
  for (std::size_t size : {std::size_t{1}, std::size_t{5000}, 2 * kMiB}) {
    ImageServer server(make_image(size, 4));
    std::vector<DownloadProgress> events;
    DownloadStats stats;
    auto r = download_file(
        folder.path() / std::to_string(size), server.url("/tiny.img"), server.url("/sum"),
        [&](const DownloadProgress& p) { events.push_back(p); }, server.cancel, stats);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(events.empty()) << size;
    EXPECT_EQ(events.back(), (DownloadProgress{size, size, 100.0, 0})) << size;
  }
}

TEST_F(DownloadTest, CancellingRemovesThePartialImageAndItsMarker) {
  // Mid-body.
  server_.plan({{Plan::CancelAt, 0, kMiB}});
  auto mid = download();
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error(), "Download cancelled");
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  // During a retry wait, after bytes were stored.
  server_.cancel->store(false);
  // Far longer than the flag takes to come on a busy machine: only the flag ends the wait.
  options_.retry_step = 10min;
  options_.on_retry_wait = [this](std::chrono::milliseconds) {
    std::thread([c = server_.cancel] {
      std::this_thread::sleep_for(200ms);
      c->store(true);
    }).detach();
  };
  server_.plan({{Plan::BreakAt, 0, kMiB}});
  auto waiting = download();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), "Download cancelled");
  EXPECT_EQ(stats_.retries, 1u);
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  // Raised before the call: nothing is asked for the image.
  auto before = server_.ranges().size();
  EXPECT_EQ(download().error(), "Download cancelled");
  EXPECT_EQ(server_.ranges().size(), before);
}

TEST_F(DownloadTest, BytesThatDoNotMatchTheDigestAreDroppedAndTheNextCallStartsAfresh) {
  const std::string wrong = sha_of("another image");
  server_.set_checksum(wrong);
  server_.plan({{Plan::BreakAt, 0, kMiB}});
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            fmt::format("Checksum mismatch after download (expected {}, got {})", wrong, digest()));
  EXPECT_EQ(stats_.retries, 1u);
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(sidecar(".part")));

  server_.set_checksum(digest());
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(server_.ranges().back(), "");
}

// The shared loopback server as a static file server: 206 for a range inside the file, 416
// "bytes */N" for one at or past its end.
class FinishedPartTest : public ::testing::Test {
 protected:
  FinishedPartTest() : image_(make_image(2 * kMiB + 5, 3)) {
    server_.route("GET", "/sum", [this](const test::loopback::Request&) {
      return test::loopback::Response::text(sha_of(image_) + "  a.img.xz\n");
    });
    server_.route("GET", "/a.img.xz",
                  [this](const test::loopback::Request& r) { return answer(r); });
    fs::create_directories(folder());
  }
  fs::path folder() const { return folder_.path() / "images"; }
  fs::path target() const { return folder() / "a.img.xz"; }
  Result<records::PreparedImage> download() {
    stats_ = {};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    return download_file(folder(), server_.url("/a.img.xz"), server_.url("/sum"), nullptr, cancel,
                         stats_, {.retry_step = 1ms});
  }
  // A part of `bytes` with a marker that qualifies; with the saved hash state files an earlier
  // form of the engine left beside a part when asked.
  void leave_part(const std::string& bytes, std::uint64_t marked, bool stale_hash = false) {
    write_file(target(), bytes);
    write_file(path_with_suffix(target(), ".part"), fmt::format("{} {}", sha_of(image_), marked));
    if (!stale_hash) return;
    for (auto suffix : kStaleSidecars)
      write_file(path_with_suffix(target(), suffix), "part-hash-1");
  }
  bool stale_hash_left() const {
    return std::ranges::any_of(kStaleSidecars, [this](std::string_view suffix) {
      return fs::exists(path_with_suffix(target(), suffix));
    });
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests_to("/a.img.xz")) out.push_back(r.header("Range"));
    return out;
  }

  std::string image_;
  std::function<test::loopback::Response(const test::loopback::Request&)> answer =
      [this](const test::loopback::Request& r) { return test::loopback::serve_bytes(r, image_); };
  test::loopback::LoopbackHttpServer server_;
  test::files::TempDir folder_{"vexmora-finished-part"};
  DownloadStats stats_;
};

TEST_F(FinishedPartTest, APartThatHoldsEveryByteIsVerifiedAndFinished) {
  const auto size = std::to_string(image_.size());
  leave_part(image_, image_.size());
  for (int call = 0; call < 2; ++call) {
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->cached, call == 1);
    EXPECT_TRUE(read_text(target()) == image_);
    EXPECT_FALSE(fs::exists(path_with_suffix(target(), ".part")));
    EXPECT_EQ(read_text(path_with_suffix(target(), ".cache")),
              fmt::format("{} {}", sha_of(image_), size));
  }
  // One range request that the server refused; the cache hit asks for nothing.
  EXPECT_THAT(ranges(), ElementsAre("bytes=" + size + "-"));

  // Every byte there, but the wrong ones: the digest check drops them, the next call starts over.
  std::string wrong = image_;
  wrong[100] ^= 1;
  leave_part(wrong, wrong.size(), true);
  fs::remove(path_with_suffix(target(), ".cache"));
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Checksum mismatch after download")) << r.error();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(stale_hash_left());
  ASSERT_TRUE(download().has_value());
  EXPECT_TRUE(read_text(target()) == image_);
}

TEST_F(FinishedPartTest, ARefusedRangeThatDoesNotFitThePartRestartsOnce) {
  // The part runs past the end of the file the server holds now.
  leave_part(image_ + "tail", image_.size() + 4, true);
  auto r = download();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(read_text(target()) == image_);
  EXPECT_FALSE(stale_hash_left());
  EXPECT_EQ(stats_.restarts, 1u);
  EXPECT_THAT(ranges(), ElementsAre(fmt::format("bytes={}-", image_.size() + 4), ""));

  // A server that refuses every request: one restart, then the status ends the call.
  server_.clear_requests();
  answer = [](const test::loopback::Request&) {
    return test::loopback::Response::with_status(416).set_header("Content-Range", "bytes */7");
  };
  leave_part(image_.substr(0, kMiB), kMiB);
  fs::remove(path_with_suffix(target(), ".cache"));
  r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Download failed: HTTP 416 Range Not Satisfiable");
  EXPECT_THAT(ranges(), ElementsAre(fmt::format("bytes={}-", kMiB), ""));
}

// Only the part the file held at the start is read back from it; every byte handed over after it
// is hashed from memory (a fresh store works on a descriptor it cannot read) and written by the
// store's own task.
TEST(BodyStoreTest, HashesTheStoredPartFromTheFileAndTheRestFromMemory) {
  test::files::TempDir folder("vexmora-body-store");
  const std::string image = make_image(3 * kMiB + 77, 5);
  struct {
    std::size_t stored;  // in the file before the store starts
    std::size_t piece;   // then handed over piece by piece; 0: nothing more
  } cases[] = {{image.size(), 0}, {0, 700 * 1024}, {kMiB + 3, 16 * 1024}, {5, kMiB}, {0, 0}};
  for (const auto& c : cases) {
    const std::size_t end = c.piece == 0 ? c.stored : image.size();
    auto p = folder.path() / "image";
    write_file(p, image.substr(0, c.stored));
    UniqueFd fd(::open(p.c_str(), (c.stored == 0 ? O_WRONLY : O_RDWR) | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::uint64_t last_hashed = 0;
    BodyStore store(fd.get(), c.stored, [&](std::uint64_t hashed) { last_hashed = hashed; });
    for (std::size_t at = c.stored; at < end; at += c.piece) {
      auto block = store.buffer();
      block.assign(image.data() + at, image.data() + std::min(end, at + c.piece));
      ASSERT_TRUE(store.push(std::move(block)));
    }
    auto sha = store.finish();
    ASSERT_TRUE(sha.has_value()) << sha.error();
    EXPECT_EQ(sha->finish_hex(), sha_of(image.substr(0, end))) << c.stored << "+" << c.piece;
    EXPECT_EQ(store.stored(), end);
    EXPECT_EQ(last_hashed, end);
    fd.reset();
    EXPECT_TRUE(read_text(p) == image.substr(0, end)) << c.stored << "+" << c.piece;
  }

  // A stored part the file does not hold, a descriptor that cannot be read at an offset, one
  // that cannot be written: no digest.
  auto p = folder.path() / "short";
  write_file(p, "0123456789");
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  BodyStore short_file(fd.get(), 20);
  EXPECT_EQ(short_file.finish().error(),
            "Failed to hash file: the file ends at 10 of the 20 bytes written to it");
  BodyStore read_only(fd.get(), 0);
  EXPECT_TRUE(read_only.push(std::vector<char>(100, 'x')));
  EXPECT_EQ(read_only.flush().error(), "Failed to write chunk: Bad file descriptor (os error 9)");
  EXPECT_EQ(read_only.finish().error(), "Failed to write chunk: Bad file descriptor (os error 9)");
  EXPECT_FALSE(read_only.push(std::vector<char>(100, 'x')));
  fd.reset();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  BodyStore pipe(pipe_read.get(), 5);
  EXPECT_EQ(pipe.finish().error(), "Failed to hash file: Illegal seek (os error 29)");
  pipe_read.reset();
  pipe_write.reset();

  // A panic on the hash's task ends the hash with its text, not the process; the receiver learns
  // of it at its next block.
  write_file(p, image);
  fd.reset(::open(p.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::atomic<bool> panicked = false;
  BodyStore lost(fd.get(), kMiB, [&](std::uint64_t) {
    panicked = true;
    panicked.notify_all();
    panic("lost the thread");
  });
  panicked.wait(false);
  while (lost.push({})) std::this_thread::yield();
  EXPECT_EQ(lost.error(), "Failed to hash file: lost the thread");
  EXPECT_EQ(lost.finish().error(), "Failed to hash file: lost the thread");
  fd.reset();
}

TEST(DownloadSidecars, StampsAndContentRangesAreReadStrictly) {
  test::files::TempDir folder("vexmora-download");
  auto p = folder.path() / "s";
  struct {
    std::string text;
    std::optional<CacheStamp> stamp;
  } stamps[] = {
      {"abc 12", CacheStamp{"abc", 12}},
      {"\u2003 ABC\t+12 extra words", CacheStamp{"ABC", 12}},
      {"abc 18446744073709551615", CacheStamp{"abc", 18446744073709551615ull}},
      {"abc 18446744073709551616", std::nullopt},
      {"abc -1", std::nullopt},
      {"abc +", std::nullopt},
      {"abc 1x", std::nullopt},
      {"abc", std::nullopt},
      {"abc \xff", std::nullopt},
  };
  for (const auto& s : stamps) {
    write_file(p, s.text);
    EXPECT_EQ(read_cache_stamp(p), s.stamp) << s.text;
  }
  EXPECT_EQ(read_cache_stamp(folder.path() / "none"), std::nullopt);
  write_cache_stamp(p, "Dig", 7);
  EXPECT_EQ(read_text(folder.path() / "s.cache"), "Dig 7");
  EXPECT_EQ(path_with_suffix("/a/b.img.xz", ".part"), fs::path("/a/b.img.xz.part"));

  struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> start;
  } ranges[] = {
      {"bytes 1048576-2097151/5000000", 1048576},
      {"  bytes  +7 -9/10 ", 7},
      {"bytes 5", 5},
      {"Bytes 5-6/7", std::nullopt},
      {"bytes=5-6/7", std::nullopt},
      {"bytes */7", std::nullopt},
      {"bytes 5\x01-6/7", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& r : ranges) {
    http::Response res;
    if (r.value) res.headers.push_back({"content-range", *r.value});
    EXPECT_EQ(content_range_start(res), r.start) << r.value.value_or("(none)");
  }

  // The resume hash reads no further than asked, and stops at a shorter file's end.
  write_file(p, "0123456789");
  auto part = hash_file_sha256(p, 4);
  ASSERT_TRUE(part.has_value());
  part->update(std::span<const char>("456789", 6));
  EXPECT_EQ(part->finish_hex(), sha_of("0123456789"));
  auto whole = hash_file_sha256(p, 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->finish_hex(), sha_of("0123456789"));
  EXPECT_EQ(hash_file_sha256(folder.path() / "none", 1).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(check_cached_download(folder.path() / "none", sha_of("")).error(),
            "Failed to open file for checksum: No such file or directory (os error 2)");
  // A copy with a wrong digest goes with every sidecar, a saved part hash too.
  for (const char* suffix : {".cache", ".part", ".part.hash", ".part.hash.tmp"})
    write_file(path_with_suffix(p, suffix), "x");
  EXPECT_EQ(check_cached_download(p, sha_of("")), false);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace vexmora
