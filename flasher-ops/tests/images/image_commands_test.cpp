/*
 * Exercises prepare_image and prepare_vexmorad on real files in a temporary folder, judging them
 * by the names and bytes left on disk. For a compressed image in the cache, prepare_image writes
 * the unpacked copy beside it under the name without its last extension, plus a ".source" stamp
 * that ties the copy to its archive. That work runs under the shared flash slot, so a test that
 * takes the slot has to give it back before another cached image can be prepared. The package
 * tests use the same temporary folder and check which stored packages remain and which requests
 * were made.
 */
#include "vexmora/flasher-ops/images/image_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash_job_fixture.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test::flash_jobs;

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vexmora-images");
    cache_ = root_ / "images";
    fs::create_directories(cache_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The callback captures this, so the options may only be used while the fixture is alive.
  PrepareImageOptions options() {
    return {.cache_dir = [this]() -> Result<fs::path> { return cache_; }};
  }
  // A 2 MiB image compressed with xz into the given path.
  std::string make_xz(const fs::path& path, unsigned seed = 7919) {
    // The raw data is 2 << 20 = 2097152 bytes whatever the seed, so two seeds give images that
    // differ in content but not in unpacked size.
    std::string data(2 << 20, '\0');
    // The cast keeps the low byte: with seed 7919 and i = 1, 7919 >> 5 is 247, stored as 0xF7. The
    // same seed gives the same image each time.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * seed) >> 5);
    // The raw file goes into root_ rather than cache_, so it stays out of the cache listings; each
    // call overwrites it.
    test::files::write_text(root_ / "raw.img", data);
    // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(
        sh(fmt::format("xz -T1 -0 -c '{}' > '{}'", (root_ / "raw.img").string(), path.string())),
        0);
    return data;
  }
  // Bare names of the direct entries only. The set makes the comparison independent of the order
  // in which the directory is iterated.
  std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_, cache_;
};

// The upper-case name checks that the extension is matched without regard to case. The older copy
// a.img and the half-written b.img.partial must go, while c.img.xz.part belongs to a download and
// must stay.
TEST_F(ImagesTest, UnpacksACachedImageBesideItAndClearsOlderCopies) {
  std::string data = make_xz(cache_ / "X.IMG.XZ");
  test::files::write_text(cache_ / "a.img", "old");
  test::files::write_text(cache_ / "b.img.partial", "half");
  test::files::write_text(cache_ / "c.img.xz.part", "download");

  ASSERT_TRUE(prepare_image((cache_ / "X.IMG.XZ").string(), options()));
  EXPECT_EQ(read_text(cache_ / "X.IMG"), data);
  EXPECT_EQ(names(cache_),
            (std::set<std::string>{"X.IMG", "X.IMG.source", "X.IMG.XZ", "c.img.xz.part"}));

  // A complete copy is kept as it is; a truncated one is unpacked again.
  auto before = fs::last_write_time(cache_ / "X.IMG");
  // Lets the clock move on, so that a rewritten copy would show a different modification time
  // below.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(prepare_image((cache_ / "X.IMG.XZ").string(), options()));
  EXPECT_EQ(fs::last_write_time(cache_ / "X.IMG"), before);
  // The stamp is left in place here, so the shortened copy itself has to give the damage away.
  fs::resize_file(cache_ / "X.IMG", 10);
  ASSERT_TRUE(prepare_image((cache_ / "X.IMG.XZ").string(), options()));
  EXPECT_EQ(read_text(cache_ / "X.IMG"), data);
}

// Comparing digests keeps a failure message to 64 hex digits instead of megabytes of image data.
std::string digest_of(const std::string& data) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// What the user does: download a release, prepare it, and later get the release that the server
// republished under the same name. The card must get the new bytes.
TEST_F(ImagesTest, AReleaseRepublishedUnderTheSameNameIsUnpackedAfresh) {
  // Both routes read this file when a request arrives, so rewriting it republishes the image and
  // its checksum together under unchanged URLs.
  const fs::path served = root_ / "served.img.xz";
  test::loopback::LoopbackHttpServer server;
  server.route("GET", "/os/x.img.xz", [&](const test::loopback::Request& r) {
    return test::loopback::serve_file(r, served);
  });
  server.route("GET", "/os/x.img.xz.sha256", [&](const test::loopback::Request&) {
    return test::loopback::Response::text(digest_of(read_text(served)) + "  x.img.xz\n");
  });
  auto fetch_and_prepare = [&]() -> std::string {
    DownloadStats stats;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto got = download_file(cache_, server.url("/os/x.img.xz"), server.url("/os/x.img.xz.sha256"),
                             nullptr, cancel, stats, {.retry_step = 1ms});
    EXPECT_TRUE(got) << got.error();
    // The check above does not end the lambda, so the error case must leave here before got is
    // dereferenced.
    if (!got) return {};
    EXPECT_TRUE(prepare_image(got->image_path, options()));
    return read_text(cache_ / "x.img");
  };
  // Unpacks the cached archive with the xz tool into root_, giving an expected result that does
  // not depend on prepare_image.
  auto expanded = [&] {
    EXPECT_EQ(sh(fmt::format("xz -dc '{}' > '{}'", (cache_ / "x.img.xz").string(),
                             (root_ / "expected.img").string())),
              0);
    return read_text(root_ / "expected.img");
  };

  make_xz(served, 7919);
  std::string first = fetch_and_prepare();
  EXPECT_EQ(digest_of(first), digest_of(expanded()));
  // The new release unpacks to the same 2 MiB size, so the size of the old copy cannot reveal that
  // it is out of date.
  make_xz(served, 104729);
  std::string second = fetch_and_prepare();
  // Shows that the new archive did reach the cache, which separates a stale download from a stale
  // unpacked copy.
  EXPECT_EQ(digest_of(read_text(cache_ / "x.img.xz")), digest_of(read_text(served)));
  EXPECT_EQ(digest_of(second), digest_of(expanded()));
  // Without this, the checks above would also pass if both seeds produced the same image.
  EXPECT_NE(digest_of(second), digest_of(first));
}

TEST_F(ImagesTest, ACopyIsNotReusedForAnotherFileOfTheSameName) {
  // The user drops another image of the same name into the cache; a copy without a stamp (made
  // by an earlier version) is not trusted either.
  make_xz(cache_ / "y.img.xz", 3);
  ASSERT_TRUE(prepare_image((cache_ / "y.img.xz").string(), options()));
  // Same name and same unpacked size as before, only other content: reusing the seed 3 copy would
  // fail the comparison below.
  std::string other = make_xz(cache_ / "y.img.xz", 5);
  ASSERT_TRUE(prepare_image((cache_ / "y.img.xz").string(), options()));
  EXPECT_TRUE(read_text(cache_ / "y.img") == other);

  fs::remove(cache_ / "y.img.source");
  // 3 MiB of filler is longer than the real 2 MiB image, so the result must be a full replacement
  // with no old tail left behind.
  test::files::write_text(cache_ / "y.img", std::string(3 << 20, 'x'));
  ASSERT_TRUE(prepare_image((cache_ / "y.img.xz").string(), options()));
  EXPECT_TRUE(read_text(cache_ / "y.img") == other);
}

// Removing ".xz" from this name leaves nothing to call the copy. The call still succeeds, and
// neither a copy nor a stamp appears.
TEST_F(ImagesTest, ANameThatIsOnlyItsExtensionHasNoUnpackedCopy) {
  make_xz(cache_ / ".xz");
  auto canonical = fs::canonical(cache_ / ".xz");
  ASSERT_TRUE(prepare_image(canonical.string(), options()));
  EXPECT_EQ(names(cache_), (std::set<std::string>{".xz"}));
}

TEST_F(ImagesTest, ImagesOutsideTheCacheOrUncompressedNeedNothingAndDoNotWaitForTheSlot) {
  make_xz(root_ / "elsewhere.img.xz");
  test::files::write_text(cache_ / "plain.img", "raw");
  // Held until the test ends. If one of the calls below waited for the slot, the test would hang
  // instead of failing.
  FlashSlot::Guard held = flash_slot().wait();
  EXPECT_TRUE(prepare_image((root_ / "elsewhere.img.xz").string(), options()));
  EXPECT_TRUE(prepare_image((cache_ / "plain.img").string(), options()));
  // Without a cache folder every image counts as outside it.
  PrepareImageOptions no_cache{.cache_dir = []() -> Result<fs::path> { return fail("none"); }};
  EXPECT_TRUE(prepare_image((root_ / "elsewhere.img.xz").string(), no_cache));
  // raw.img comes from make_xz; the point is that no elsewhere.img was written next to the
  // archive.
  EXPECT_EQ(names(root_), (std::set<std::string>{"elsewhere.img.xz", "images", "raw.img"}));
  EXPECT_EQ(names(cache_), (std::set<std::string>{"plain.img"}));
}

TEST_F(ImagesTest, ACachedImageWaitsWhileTheSlotIsTaken) {
  make_xz(cache_ / "c.img.xz");
  // Kept behind a pointer so that reset() can free the slot in the middle of the test.
  auto held = std::make_unique<FlashSlot::Guard>(flash_slot().wait());
  // The future's destructor waits for the task and runs before that of held. Leaving the test
  // before held.reset() would therefore deadlock, so the checks up to there must stay non-fatal.
  auto prepared = std::async(
      std::launch::async, [&] { return prepare_image((cache_ / "c.img.xz").string(), options()); });
  EXPECT_EQ(prepared.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(cache_ / "c.img"));
  held.reset();
  EXPECT_TRUE(prepared.get());
  EXPECT_TRUE(fs::exists(cache_ / "c.img"));
  // A successful try_acquire takes the slot, so it has to be released again for the tests that
  // follow.
  EXPECT_TRUE(flash_slot().try_acquire()) << "the slot is free again";
  flash_slot().release();
}

TEST_F(ImagesTest, PathErrors) {
  auto missing = prepare_image((root_ / "nothing.img.xz").string(), options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Image path does not resolve: No such file or directory (os error 2)");
  auto folder = prepare_image(cache_.string(), options());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Image path is not a file");
  // A damaged download fails with the unpacker's text and leaves the slot free.
  test::files::write_text(cache_ / "bad.img.xz", "not xz at all");
  auto bad = prepare_image((cache_ / "bad.img.xz").string(), options());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(cache_ / "bad.img"));
  EXPECT_TRUE(flash_slot().try_acquire());
  flash_slot().release();
}

// Its options(base) hides the inherited options(). The cache folder here is root_ / "cache", which
// SetUp does not create, so a test can tell whether a call created it.
class PrepareVexmoradTest : public ImagesTest {
 protected:
  VexmoradPrepOptions options(const std::string& base) {
    return {.repository = base,
            .cache_dir = [this]() -> Result<fs::path> { return root_ / "cache"; }};
  }
  fs::path folder() { return root_ / "cache" / "vexmorad"; }
};

TEST_F(PrepareVexmoradTest, ANewPackageReplacesTheOlderOnesAndAStoredOneIsReused) {
  fs::create_directories(folder());
  // Of these three files only the one named like a stored package is to be replaced; the other
  // .DEB and the .part file must survive.
  test::files::write_text(folder() / "vexmorad_0.9.0_0123456789abcdef.deb", "older");
  test::files::write_text(folder() / "keep.DEB", "other");
  test::files::write_text(folder() / "1234abcd.part", "left by a failed store");
  PackageRepository repo(root_ / "repo", "1.2.0~beta.1");

  auto outcome = prepare_vexmorad("v0.5.0", options(repo.base()));
  // The package version 1.2.0~beta.1 is reported with a hyphen in place of the tilde, followed by
  // its channel.
  EXPECT_EQ(outcome, VexmoradOutcome::added("1.2.0-beta.1 (beta)"));
  std::string digest = output_of(fmt::format("sha256sum '{}' | cut -c1-64", repo.deb().string()));
  // The stored name carries the first 16 hex digits of the package's SHA-256, computed here with
  // sha256sum as an independent check.
  std::string stored = fmt::format("vexmorad_1.2.0-beta.1_{}.deb", digest.substr(0, 16));
  EXPECT_EQ(names(folder()), (std::set<std::string>{stored, "keep.DEB", "1234abcd.part"}));
  EXPECT_EQ(read_text(folder() / stored), read_text(repo.deb()));

  // The stored package is trusted by its name: one more index request, no download.
  test::files::write_text(folder() / "vexmorad_0.9.0_0123456789abcdef.deb", "older");
  EXPECT_EQ(prepare_vexmorad("v0.5.0", options(repo.base())), outcome);
  // The counts cover both calls: each one asks for the index, giving 2, but only the first fetches
  // the package, giving 1.
  auto asked = repo.requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& p) { return p.ends_with(".deb"); }),
            1);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& p) { return p.ends_with("/Packages"); }),
            2);
}

TEST_F(PrepareVexmoradTest, OutcomesWithoutAPackage) {
  // No version, or one older than the first image that takes the package: no traffic at all.
  EXPECT_EQ(prepare_vexmorad("my-own-image.img", options("http://127.0.0.1:9/vexmorad")),
            VexmoradOutcome::built_in());
  EXPECT_EQ(prepare_vexmorad("v0.4.0-beta.3", options("http://127.0.0.1:9/vexmorad")),
            VexmoradOutcome::built_in());
  // The same address with a version that does take the package: now a connection is tried, and the
  // message names the host without its port.
  EXPECT_EQ(prepare_vexmorad("v0.5.0", options("http://127.0.0.1:9/vexmorad")),
            VexmoradOutcome::skipped("couldn't reach 127.0.0.1"));
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
}  // namespace vexmora
