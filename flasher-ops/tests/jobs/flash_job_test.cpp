/*
 * Runs whole flash jobs with a loop device as the card, then checks the device, the folders, the
 * progress events and the usage log. The fixture lends the job its folders, a package repository
 * and a wrapped helper program that leaves notes under record_, such as that it was started and
 * what provisioning it was given. Cancels go through two shared flags, raised from the progress
 * callback or from another thread. Smaller tests cover the progress text and the copying of
 * request settings to the card, and one job writes to a simulated USB board instead.
 */
#include "vexmora/flasher-ops/jobs/flash_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash_job_fixture.hpp"
#include "jobs/flash_job_internal.hpp"
#include "slow_writes.hpp"
#include "vexmora/base/base64.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

#include "vexmora_test/loop_switch.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/stuck_fuse.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace test::flash_jobs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 33554432 bytes, which the card-too-small message tells as 33.6 MB.
constexpr std::uint64_t kCardBytes = 32 << 20;
// The version in the name matters: for an image named without one the job reports the daemon as
// built in and fetches no package.
constexpr const char* kImageName = "vexmora-os-v0.5.0.img";

struct Seen {
  std::string event;
  std::string payload;
};

class FlashJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXMORA_NEEDS_ROOT("loop devices and the loop switch");
    ASSERT_TRUE(loop_switch_.on());
    root_ = test::files::make_temp_dir("vexmora-flashjob");
    private_ = root_ / "private";
    // The paths are assigned inside the list itself, so each member is set by the time its folder
    // is made.
    for (const auto& d : {private_, cache_ = root_ / "images", src_ = root_ / "src",
                                    record_ = root_ / "record", backups_ = root_ / "backups"})
      fs::create_directories(d);
    ::chmod(private_.c_str(), 0700);
    helper_ = record_ / "helper";
    std::ofstream(helper_) << helper_wrapper(fs::path(VEXMORA_BINARY_DIR) / "app/vexmora-flasher");
    fs::permissions(helper_, fs::perms::owner_all);
    // A new device for each test, and it reads as zeros, which expect_card_untouched counts on.
    card_ = std::make_unique<LoopDevice>(kCardBytes);
    ASSERT_THAT(card_->device(), StartsWith("/dev/loop"));
    repo_ = std::make_unique<PackageRepository>(root_ / "repo", "1.2.3");
    // The image is 20 MiB, so it fits the 32 MiB card with room to spare.
    image_ = boot_image(src_ / kImageName, 20);
  }
  void TearDown() override {
    // A helper that a job stopped waiting for must not reach the next test's card or claim.
    wait_for_stopped_launches();
    // The repository works in a folder under root_, so it goes before that folder is removed.
    card_.reset();
    repo_.reset();
    fs::remove_all(root_);
  }

  FlashJobOptions options() {
    // The folders a job works in lie under root_, which TearDown removes. The folder getters
    // capture the fixture, so the options must not outlive it.
    FlashJobOptions o;
    o.app_version = "9.8.7";
    o.temp_dir = [this]() -> Result<fs::path> { return private_; };
    o.image_cache_dir = [this]() -> Result<fs::path> { return cache_; };
    o.backups_dir = backups_;
    o.events_dir = root_ / "events";
    o.launch.helper_program = helper_;
    // As root the helper is started directly, and the empty search path offers no pkexec. The
    // declined prompt in FailuresAfterTheLaunchReportTheirOwnText turns both settings round.
    o.launch.elevation.running_as_root = true;
    o.launch.elevation.search_path = std::string();
    o.launch.files_dir = private_;
    // A busy machine can take seconds to start the helper; only the test that says so lets the
    // job stop waiting for it.
    o.abort_wait = std::chrono::minutes(5);
    o.vexmorad = {.repository = repo_->base(),
                  .cache_dir = [this]() -> Result<fs::path> { return root_ / "appcache"; }};
    return o;
  }

  FlashJobRequest request(const fs::path& image) {
    // The plain case, without a restore, fight mode or other access settings. Tests change the
    // copy they get.
    return {.job_id = "job-1",
            .image_path = image.string(),
            .target_disk = card_->device(),
            .hostname = "drone-7",
            .init_format = InitFormat::FirstRun};
  }

  Result<VexmoradOutcome> run(const FlashJobRequest& req, const FlashJobOptions& opts,
                              std::function<void(const Seen&)> also = nullptr) {
    // Keeps each event in seen_ and then passes it to `also`, which is how a test acts in the
    // middle of a job, for example to cancel it.
    return run_flash_job(
        req, flags_,
        [this, also](std::string event, std::string payload) {
          Seen seen{std::move(event), std::move(payload)};
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
          }
          // Called with the lock released: SecondFlashWhileOneRunsIsRefused blocks in here, and
          // would otherwise hold mutex_ for as long.
          if (also) also(seen);
        },
        opts);
  }

  std::vector<json::Value> progress() {
    // Also checks each recorded event's name, so a job that sends an event under another name
    // fails wherever this is called.
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& s : seen_) {
      EXPECT_EQ(s.event, "flasher:flash-progress");
      out.push_back(*json::parse(s.payload));
    }
    return out;
  }

  std::vector<json::Value> usage_events() {
    std::vector<json::Value> out;
    // One JSON object a line. The file grows over the jobs of a test, so the index into the result
    // is the job's place among those recorded.
    std::istringstream in(read_text(root_ / "events" / "events.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse(line));
    return out;
  }

  std::string provision_given() {
    // The wrapper keeps the provisioning input in its base64 form. Text that does not decode gives
    // "", which then fails the parse in the tests.
    auto decoded = base64_decode(read_text(record_ / "provision"));
    return decoded ? *decoded : "";
  }

  // The card holds the image outside its boot partition; the partition is sound, keeps the
  // image's file and carries what the helper added.
  void expect_card_holds(const fs::path& raw) {
    // Compares the bytes before the boot partition and those from its end to the end of the image.
    // The partition between differs from the image because the helper adds files to it. The
    // lengths come from the image, as the card is larger and goes on after it.
    auto size = fs::file_size(raw);
    const std::string card = card_->device();
    EXPECT_EQ(sh(fmt::format("cmp -n {} '{}' '{}'", kBootOffset, raw.string(), card)), 0);
    EXPECT_EQ(
        sh(fmt::format("cmp -i {} -n {} '{}' '{}'", kBootEnd, size - kBootEnd, raw.string(), card)),
        0);
    fs::path boot = root_ / "boot.fat";
    // In units of 1 MiB: the partition starts at 1 MiB and is 16 MiB long. It is copied to a plain
    // file so that fsck.fat and mtype can read it there, and -n keeps fsck.fat from changing it.
    ASSERT_EQ(sh(fmt::format("dd if='{}' of='{}' bs=1M skip=1 count=16 status=none", card,
                             boot.string())),
              0);
    EXPECT_EQ(
        sh(fmt::format("{} -n '{}' >/dev/null", test::tools::find("fsck.fat"), boot.string())), 0);
    EXPECT_EQ(
        output_of(fmt::format("MTOOLS_SKIP_CHECK=1 mtype -i '{}' ::hello.txt", boot.string())),
        "hello card");
  }

  std::string package_on_card() {
    // The @@1048576 makes mtools look for the file system 1 MiB into the device. With no package
    // there the pipe is empty, and the result is the digest of empty input rather than an empty
    // string, which UnreachablePackageIsSkippedAndTheCardStillWritten compares with.
    return output_of(fmt::format(
        "MTOOLS_SKIP_CHECK=1 mtype -i '{}@@1048576' ::vexmora-update/vexmorad.deb 2>/dev/null | "
        "sha256sum | cut -c1-64",
        card_->device()));
  }
  std::string package_digest() {
    // The first 64 characters are the hex digest; cutting there drops the file name that sha256sum
    // prints after it.
    return output_of(fmt::format("sha256sum '{}' | cut -c1-64", repo_->deb().string()));
  }

  void expect_card_untouched() {
    // Reads the whole 32 MiB, so a single byte written anywhere on the card is found.
    EXPECT_EQ(sh(fmt::format("cmp -n {} /dev/zero '{}'", kCardBytes, card_->device())), 0);
  }

  // Nothing of the job stays in the private folder: no image copy, marker or helper file.
  void expect_private_folder_empty() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(private_)) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::IsEmpty());
  }

  // Declared ahead of card_, so it is constructed before the loop device and destroyed after it.
  test::files::LoopSwitchOn loop_switch_;
  fs::path root_, private_, cache_, src_, record_, backups_, helper_, image_;
  std::unique_ptr<LoopDevice> card_;
  std::unique_ptr<PackageRepository> repo_;
  // Both start raised, as a cancelled job leaves them. A job that did not lower them would see a
  // cancel at its first look.
  FlashFlags flags_{std::make_shared<std::atomic<bool>>(true),
                    std::make_shared<std::atomic<bool>>(true)};
  // Guards seen_, since a job may run on a thread of its own.
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The place of a phase in a job's order, so a test can demand that the phases never go back. A
// phase not named here, such as customizing, comes last with 3.
int phase_rank(const std::string& phase) {
  if (phase == "decompressing") return 0;
  if (phase == "writing") return 1;
  if (phase == "verifying") return 2;
  return 3;
}

TEST_F(FlashJobTest, XzImageOutsideTheCacheIsWrittenWithThePackageAndRestore) {
  ASSERT_EQ(sh(fmt::format("xz -k -T1 '{}'", image_.string())), 0);
  // The file's name without .json is the name a RestoreChoice gives.
  std::ofstream(backups_ / "drone-1.json") << R"({"format":1,"hostname":"drone-1","zeta":1})";
  // The packed image lies in src_, not in cache_, so its unpacked copy is of use to this job alone
  // and must be gone at the end.
  auto req = request(image_.string() + ".xz");
  req.restore = RestoreChoice{"drone-1", true};

  auto result = run(req, options());

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, VexmoradOutcome::added("1.2.3"));
  expect_card_holds(image_);
  EXPECT_EQ(package_on_card(), package_digest());
  expect_private_folder_empty();
  // The flags raised before the job were lowered for it.
  EXPECT_FALSE(flags_.stop->load());
  EXPECT_FALSE(flags_.cancel_requested->load());

  auto config = json::parse(provision_given());
  ASSERT_TRUE(config) << provision_given();
  EXPECT_EQ((*config)["hostname"], "drone-7");
  // The backup travels as text inside a string, not as an object. The request's sameDrone is added
  // to it, and the members come out in name order, which puts sameDrone before zeta.
  EXPECT_EQ((*config)["restore"], R"({"format":1,"hostname":"drone-1","sameDrone":true,"zeta":1})");
  const auto& update = (*config)["vexmorad"];
  EXPECT_EQ(update["version"], "1.2.3");
  EXPECT_EQ(update["sha256"],
            output_of(fmt::format("sha256sum '{}' | cut -c1-64", repo_->deb().string())));
  // The path can still be read after the job, so the package lies outside the private folder,
  // which was found empty above.
  EXPECT_EQ(read_text(update["deb"].get<std::string>()), read_text(repo_->deb()));

  const auto size = fs::file_size(image_);
  auto events = progress();
  ASSERT_FALSE(events.empty());
  int rank = 0;
  bool unpacked = false, started_writing = false, verified = false;
  for (const auto& e : events) {
    std::string phase = e["phase"];
    // Equal ranks are fine, a lower one is not: no "writing" event may follow a "verifying" one.
    EXPECT_GE(phase_rank(phase), rank) << e.dump();
    rank = phase_rank(phase);
    double percent = e["percent"];
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
    EXPECT_TRUE(e["speed_bps"].is_number_unsigned());
    // At 100 percent both figures are the unpacked size, not the size of the .xz file.
    if (phase == "decompressing" && percent == 100.0) {
      unpacked = e["bytes_processed"] == size && e["total_bytes"] == size;
    }
    // The event with 0 bytes opens the writing phase, and it must name the full size already.
    if (phase == "writing" && e["bytes_processed"] == 0) started_writing = e["total_bytes"] == size;
    if (phase == "verifying") verified = true;
  }
  EXPECT_EQ(events.front()["phase"], "decompressing");
  EXPECT_TRUE(unpacked);
  EXPECT_TRUE(started_writing);
  EXPECT_TRUE(verified);
  {
    std::lock_guard lock(mutex_);
    // Searches the raw text, because once parsed 100.0 and 100 compare equal and the spelling sent
    // to the page could not be checked.
    EXPECT_TRUE(std::any_of(seen_.begin(), seen_.end(), [](const Seen& s) {
      return s.payload.find("\"percent\":100.0,") != std::string::npos;
    }));
  }

  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 1u);
  const auto& ev = usage[0];
  EXPECT_EQ(ev["event"], "flash");
  EXPECT_EQ(ev["job_id"], "job-1");
  EXPECT_EQ(ev["app_version"], "9.8.7");
  EXPECT_EQ(ev["os"], "linux");
  EXPECT_EQ(ev["outcome"], "success");
  EXPECT_FALSE(ev.contains("error"));
  // The log says that a hostname was set, not which one: true, and not "drone-7".
  EXPECT_EQ(ev["hostname"], true);
  EXPECT_EQ(ev["init_format"], "first-run");
  EXPECT_EQ(ev["image_bytes"], size);
  EXPECT_EQ(ev["compressed"], true);
  EXPECT_EQ(ev["verified"], true);
  EXPECT_TRUE(ev.contains("decompress_ms"));
  // A fast write may begin and end within one pass of the tail: 0 ms, and then no speed.
  ASSERT_TRUE(ev.contains("write_ms"));
  EXPECT_EQ(ev.contains("write_mbps"), ev["write_ms"].get<std::uint64_t>() > 0);
  EXPECT_TRUE(ev.contains("verify_ms"));
  EXPECT_FALSE(ev.contains("failed_at"));
  EXPECT_FALSE(ev.contains("diag"));
}

TEST_F(FlashJobTest, GzipImageInTheCacheKeepsItsUnpackedCopyForTheNextWrite) {
  // After these moves cache_ holds the .gz alone, so the first job has to unpack it, and the raw
  // image is kept elsewhere to compare with.
  fs::rename(image_, cache_ / kImageName);
  ASSERT_EQ(sh(fmt::format("gzip -k '{}'", (cache_ / kImageName).string())), 0);
  fs::path unpacked = cache_ / kImageName;
  fs::path raw = root_ / "raw.img";
  fs::rename(unpacked, raw);
  auto req = request(cache_ / (std::string(kImageName) + ".gz"));

  auto first = run(req, options());
  ASSERT_TRUE(first) << first.error();
  expect_card_holds(raw);
  // The unpacked copy stays beside the .gz, under the same name without that ending.
  EXPECT_EQ(read_text(unpacked), read_text(raw));

  // Clears the first 8 MiB, which takes in the partition table and the start of the boot
  // partition. Without this the second check could pass on what the first write left.
  ASSERT_EQ(sh(fmt::format("dd if=/dev/zero of='{}' bs=1M count=8 status=none", card_->device())),
            0);
  auto second = run(req, options());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, VexmoradOutcome::added("1.2.3"));
  expect_card_holds(raw);
  expect_private_folder_empty();

  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_TRUE(usage[0].contains("decompress_ms"));
  EXPECT_FALSE(usage[1].contains("decompress_ms"));  // the copy was there already
  EXPECT_EQ(usage[1]["compressed"], true);
  // The second write found the package in its cache folder and fetched only the index.
  auto asked = repo_->requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& p) { return p.ends_with(".deb"); }),
            1);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& p) { return p.ends_with("/Packages"); }),
            2);
}

TEST_F(FlashJobTest, CancelDuringUnpackingLeavesNothingBehind) {
  ASSERT_EQ(sh(fmt::format("xz -k -T1 '{}'", image_.string())), 0);
  auto cancel = [this](const Seen& s) {
    // Acts on the first decompressing event, and raising the flags again on later ones changes
    // nothing. cancel_requested goes up before stop, so whoever sees stop raised from here can see
    // the request as well.
    if (s.payload.find("decompressing") != std::string::npos) {
      flags_.cancel_requested->store(true);
      flags_.stop->store(true);
    }
  };
  auto result = run(request(image_.string() + ".xz"), options(), cancel);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Flash cancelled");
  // Unpacking was cut short, so nothing may have reached the card yet.
  expect_card_untouched();
  expect_private_folder_empty();
  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["outcome"], "cancelled");
  EXPECT_EQ(usage[0]["error"], "Flash cancelled");
}

// The helper started through a script that runs prelude first (a slow prompt, a slow card).
fs::path helper_after(const fs::path& helper, const std::string& prelude) {
  fs::path script = helper.parent_path() / "helper-after";
  // The exec puts the helper in the shell's place under the same process id, so whatever the
  // prelude arranged for its own process holds for the helper too. The "$@" hands the launch's
  // arguments on unchanged.
  std::ofstream(script) << fmt::format("#!/bin/sh\n{}\nexec '{}' \"$@\"\n", prelude,
                                       helper.string());
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Cancel while the helper writes a slow card: the marker turns to "abort", the helper stops
// before block 0, and the job reports the cancel.
TEST_F(FlashJobTest, CancelWhileTheHelperWritesStopsTheWrite) {
  // The limit is 2 MiB a second, slow enough for a cancel to land in the middle of the write.
  test::files::SlowWrites slow(card_->device(), 2 << 20);
  if (!slow.ok()) GTEST_SKIP() << "no blkio throttling here";
  auto opts = options();
  // The prelude writes the shell's process id to the file slow.procs() names, and the exec that
  // follows keeps that id. So the limit meets the helper and not the test's own process.
  opts.launch.helper_program =
      helper_after(helper_, fmt::format("echo $$ > '{}'", slow.procs().string()));
  // The first figure already counts block 0, which is held back: only a count past it says a
  // chunk of the body is on the card.
  auto cancel = [this](const Seen& s) {
    auto p = json::parse(s.payload);
    if (p && (*p)["phase"] == "writing" &&
        (*p)["bytes_processed"].get<std::uint64_t>() > kBootOffset) {
      flags_.cancel_requested->store(true);
      flags_.stop->store(true);
    }
  };
  auto result = run(request(image_), opts, cancel);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Flash cancelled");
  // 20 MiB at 2 MiB/s take 10 s: the random bytes at 17.5 MiB are not reached before the cancel.
  EXPECT_EQ(
      sh(fmt::format("cmp -i {0} -n {1} /dev/zero '{2}'", 35 << 19, 1 << 19, card_->device())), 0)
      << "the write went on to the end";
  EXPECT_EQ(sh(fmt::format("cmp -n {} /dev/zero '{}'", kBootOffset, card_->device())), 0)
      << "block 0 went on: the card would boot a half image";
  // Compares the stretch from kBootOffset to twice that, the first part of the image after the
  // area held back. It shows that the cancel came during the write and not before it.
  EXPECT_EQ(sh(fmt::format("cmp -i {0} -n {0} '{1}' '{2}'", kBootOffset, image_.string(),
                           card_->device())),
            0)
      << "the write had begun";
  expect_private_folder_empty();
  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["outcome"], "cancelled");
  EXPECT_EQ(usage[0]["failed_at"], "write");
  EXPECT_EQ(usage[0]["error"], "Flash cancelled");
}

// The image lies on a mount whose reads never answer, so the helper blocks in its first read.
// A cancel still ends the job within moments, once the helper is gone (a second job is not
// refused as busy); with no cancel the helper's stall limit ends it, and the job says what
// the card holds.
TEST_F(FlashJobTest, AHelperBlockedOnTheImageStillEnds) {
#ifndef VEXMORA_STUCK_FUSE
  GTEST_SKIP() << "built without libfuse3";
#else
  struct Case {
    std::string name;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"cancel", true, "Flash cancelled"},
      {"stall", false,
       "Stopped writing: no byte was read from the image or written to the card for 2 s; the "
       "card's partition table was cleared; write it again"},
  };
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
  for (const auto& c : cases) {
    for (int attempt = 1;; ++attempt) {
      SCOPED_TRACE(c.name);
      fs::path share_dir = root_ / "share";
      fs::create_directories(share_dir);
      // Made anew for each attempt, with a file of 20 MiB whose reads are held. It has to stay
      // mounted until the job has ended.
      test::files::StuckMount share(share_dir, kImageName, 20 << 20);
      ASSERT_TRUE(share.ok()) << "the FUSE server did not mount";
      auto opts = options();
      opts.launch.stall_limit = std::chrono::seconds(2);
      // Ten minutes is far beyond the 3 s allowed below, so in this case the stall limit cannot be
      // what ends the job.
      if (c.cancel) opts.launch.stall_limit = std::chrono::seconds(600);
      // This and blocked are written by the canceller thread and read here after join(), which is
      // why neither needs to be atomic.
      std::chrono::steady_clock::time_point cancelled{};
      bool blocked = false;
      std::promise<void> job_ended;
      std::thread canceller([&, job_done = job_ended.get_future()] {
        // Until a read is held, or the job ended without one (the stall came first).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Each round waits up to 100 ms for a held read, and blocked keeps the last answer. The
        // stall case leaves the loop too when the job ends first, and the 60 s bound keeps it
        // finite.
        while (!(blocked = share.wait_for_read(std::chrono::milliseconds(100))) &&
               job_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit) {
        }
        if (blocked && c.cancel) {
          cancelled = std::chrono::steady_clock::now();
          flags_.cancel_requested->store(true);
          flags_.stop->store(true);
        }
        // Should the helper never end, the server's end lets it go and the test fails.
        if (job_done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) share.stop();
      });
      auto result = run(request(share.file()), opts);
      const auto ended = std::chrono::steady_clock::now();
      // Comes before join(): the canceller waits for this promise for up to 60 s, and stops the
      // share if it does not come.
      job_ended.set_value();
      canceller.join();

      // On a busy machine the stall limit can pass before the helper has reached the image:
      // the case is then run again.
      if (!blocked && !c.cancel && !result && result.error() == c.error && attempt < 3) {
        // Removes the wrapper's note of this start, so that the check further down speaks of the
        // next attempt.
        fs::remove(record_ / "started");
        continue;
      }

      ASSERT_TRUE(blocked) << "the helper never read the image";
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      if (c.cancel) {
        // options() lets a job wait five minutes for its helper, so an end within 3 s shows that
        // the job did not sit that wait out.
        EXPECT_LT(ended - cancelled, std::chrono::seconds(3));
      }
      EXPECT_EQ(sh(fmt::format("cmp -n {} /dev/zero '{}'", kBootOffset, card_->device())), 0)
          << "the card's layout is cleared as the helper opens it";
      // The helper is gone, and with it the job's claim.
      ASSERT_TRUE(fs::exists(record_ / "started"));
      fs::remove(record_ / "started");
      // The exit file makes the wrapped helper fail with that status, so the next job ends soon.
      // What counts is that it got as far as starting a helper and was not refused as busy.
      std::ofstream(record_ / "exit") << "1";
      auto next = run(request(image_), options());
      fs::remove(record_ / "exit");
      ASSERT_FALSE(next);
      EXPECT_NE(next.error(), kFlashBusyText);
      EXPECT_TRUE(fs::exists(record_ / "started"));
      fs::remove(record_ / "started");
      expect_private_folder_empty();
      break;
    }
  }
#endif
}

// Cancel while the elevation prompt is up: the helper that gets its rights afterwards finds
// "abort" and writes nothing, whether the job still waits for it or has stopped waiting.
TEST_F(FlashJobTest, CancelDuringThePromptWritesNothing) {
  // While this file is missing the script acts as a prompt nobody has answered.
  const fs::path gate = record_ / "prompt-answered";
  for (bool job_stops_waiting : {false, true}) {
    SCOPED_TRACE(job_stops_waiting ? "job stops waiting first" : "helper ends within the wait");
    // The script below walks the helper's arguments for the value after --image-ready-file, which
    // is the marker's path, and then looks at the marker every 50 ms.
    auto opts = options();
    // The prompt is answered once the marker says "abort" and the test has opened the gate.
    opts.launch.helper_program = helper_after(
        helper_, fmt::format("prev=; for a in \"$@\"; do [ \"$prev\" = --image-ready-file ] && "
                             "marker=\"$a\"; prev=\"$a\"; done\n"
                             "until [ \"$(cat \"$marker\" 2>/dev/null)\" = abort ] && "
                             "[ -e '{}' ]; do sleep 0.05; done",
                             gate.string()));
    // With a wait of 0 ms and the gate still shut, the job gives up while the helper stands at the
    // prompt. Otherwise the gate is open beforehand, and the helper goes on as soon as the marker
    // says "abort", well within the five minutes that options() allows.
    if (job_stops_waiting) {
      opts.abort_wait = std::chrono::milliseconds(0);
    } else {
      std::ofstream(gate).close();
    }
    auto cancel = [this](const Seen& s) {
      // The first writing event, sent before a byte is written and while the prompt is still up.
      if (s.payload.find(R"("phase":"writing","bytes_processed":0,)") != std::string::npos) {
        flags_.cancel_requested->store(true);
        flags_.stop->store(true);
      }
    };
    auto result = run(request(image_), opts, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Flash cancelled");

    if (job_stops_waiting) {
      EXPECT_FALSE(fs::exists(record_ / "started")) << "the job waited for the prompt";
      // No second write while the first helper may still start.
      auto second = run_flash_job(request(image_), flags_, nullptr, opts);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), kFlashBusyText);
      // Answers the prompt for the helper left behind. Waiting for its end makes the checks below
      // see whatever it did.
      std::ofstream(gate).close();
      wait_for_stopped_launches();
    }
    // The helper did run in both rounds, so the untouched card is its own doing and not for want
    // of a start.
    EXPECT_TRUE(fs::exists(record_ / "started"));
    expect_card_untouched();
    expect_private_folder_empty();
    fs::remove(record_ / "started");
    fs::remove(gate);
  }
  auto usage = usage_events();
  // Two for three jobs: the one refused as busy is not recorded.
  ASSERT_EQ(usage.size(), 2u);
  for (const auto& ev : usage) EXPECT_EQ(ev["outcome"], "cancelled");
}

TEST_F(FlashJobTest, CardTooSmallFailsBeforeTheHelperStarts) {
  fs::path big = src_ / "big-v0.5.0.img";
  std::ofstream(big).close();
  // A file of zeros without stored content; its size alone decides. 40 << 20 is 41943040 bytes,
  // told as 41.9 MB against the card's 33.6 MB, so the message counts in millions of bytes.
  fs::resize_file(big, 40 << 20);
  auto result = run(request(big), options());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Card too small: the image needs 41.9 MB but Unknown Device (33.6 MB) holds 33.6 MB "
            "\xE2\x80\x94 use a larger card.");
  EXPECT_FALSE(fs::exists(record_ / "started"));
  expect_card_untouched();
  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["outcome"], "failed");
  EXPECT_EQ(usage[0]["failed_at"], "prepare");
  // The job failed before it took the image's size into the log, so the figure stays 0 although
  // the file has one.
  EXPECT_EQ(usage[0]["image_bytes"], 0);
}

// Failures after the helper was started; each ends the job with its own text.
TEST_F(FlashJobTest, FailuresAfterTheLaunchReportTheirOwnText) {
  // pkexec as the launch finds it on the search path: the prompt declined.
  fs::path bin = record_ / "bin";
  fs::create_directory(bin);
  // Takes the place of pkexec: it notes the start and exits with 126, the status pkexec gives when
  // the prompt is dismissed.
  std::ofstream(bin / "pkexec") << fmt::format("#!/bin/sh\n: > '{}'\nexit 126\n",
                                               (record_ / "started").string());
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  struct Case {
    std::string name;
    std::function<fs::path()> setup;
    bool through_pkexec;
    std::string error_prefix;
    std::string failed_at;
  };
  // The order matters: the second case leaves an exit file behind, and the third removes it before
  // its job runs.
  std::vector<Case> cases = {
      {"authorization declined", [&] { return image_; }, true,
       std::string(kPasswordNotAcceptedText), "authorization"},
      {"helper refused before writing",
       [&] {
         // The same status 126 as in the case before, but from a helper started without pkexec. It
         // is therefore not told as a password problem, and the failure is logged under "prepare"
         // instead of "authorization".
         std::ofstream(record_ / "exit") << "126";
         return image_;
       },
       false, "Elevated flash failed (authorization declined or write error)", "prepare"},
      {"corrupt xz",
       [&] {
         fs::remove(record_ / "exit");
         fs::path bad = src_ / "broken-v0.5.0.img.xz";
         // Begins like an xz file and then breaks off into plain text. The literal is split
         // because the 7 would otherwise be read as one more digit of the hex escape.
         std::ofstream(bad) << "\xFD"
                               "7zXZ this is not an xz stream at all";
         return bad;
       },
       false, "Decompression error: ", "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    // The search path holds the folder with the script above and nothing else, so no real prompt
    // can come up.
    if (c.through_pkexec) opts.launch.elevation = {.running_as_root = false, .search_path = bin};
    auto result = run(request(c.setup()), opts);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_prefix));
    EXPECT_TRUE(fs::exists(record_ / "started"));
    expect_card_untouched();
    expect_private_folder_empty();
    fs::remove(record_ / "started");
  }
  auto usage = usage_events();
  ASSERT_EQ(usage.size(), cases.size());
  // The log has one line a job in the order they ran, so line i belongs to case i.
  for (std::size_t i = 0; i < usage.size(); ++i) {
    EXPECT_EQ(usage[i]["outcome"], "failed");
    EXPECT_EQ(usage[i]["failed_at"], cases[i].failed_at) << cases[i].name;
  }
}

TEST_F(FlashJobTest, UnreachablePackageIsSkippedAndTheCardStillWritten) {
  auto opts = options();
  // Nothing is expected to answer on port 1. The package is optional, so the job still succeeds
  // and says why it was left out, naming the host without the port.
  opts.vexmorad.repository = "http://127.0.0.1:1/vexmorad";
  auto result = run(request(image_), opts);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, VexmoradOutcome::skipped("couldn't reach 127.0.0.1"));
  expect_card_holds(image_);
  // The digest of empty input, which package_on_card gives when the card holds no package.
  EXPECT_EQ(package_on_card(), output_of("printf '' | sha256sum | cut -c1-64"));
  auto config = json::parse(provision_given());
  ASSERT_TRUE(config);
  EXPECT_TRUE((*config)["vexmorad"].is_null());
  EXPECT_EQ(usage_events().at(0)["compressed"], false);
}

TEST_F(FlashJobTest, ImageWithoutVersionIsBuiltInWhateverTheHelperSays) {
  fs::path plain = src_ / "custom.img";
  // The same bytes as the versioned image, so the different outcome comes from the name alone.
  fs::copy_file(image_, plain);
  auto result = run(request(plain), options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, VexmoradOutcome::built_in());
  // The repository was not even asked for its index.
  EXPECT_TRUE(repo_->requests().empty());
}

TEST_F(FlashJobTest, SecondFlashWhileOneRunsIsRefused) {
  ASSERT_EQ(sh(fmt::format("xz -k -T1 '{}'", image_.string())), 0);
  std::promise<void> reached;
  std::promise<void> go_on;
  auto reached_once = std::make_shared<std::once_flag>();
  // Holds the first job inside its first event until go_on is set, and lets later events pass.
  // Without the once_flag a second event would set the promise again, which throws. The flag is
  // shared because the callback is copied on its way into the job.
  auto hold = [&, reached_once](const Seen&) {
    std::call_once(*reached_once, [&] {
      reached.set_value();
      go_on.get_future().wait();
    });
  };
  auto first = std::async(std::launch::async,
                          [&] { return run(request(image_.string() + ".xz"), options(), hold); });
  // From here on the first job is known to be under way and cannot finish.
  reached.get_future().wait();

  // Flags of its own, both raised, so the test can tell that the refused job did not lower them
  // and did not disturb the first.
  FlashFlags other{std::make_shared<std::atomic<bool>>(true),
                   std::make_shared<std::atomic<bool>>(true)};
  auto second = run_flash_job(request(image_), other, nullptr, options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another card is being written \xE2\x80\x94 wait for it to finish.");
  EXPECT_TRUE(other.stop->load());  // a refused job touches nothing

  // Has to come before first.get(), as the first job waits for it inside its callback.
  go_on.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  expect_card_holds(image_);
  // The refused job leaves no line in the log.
  EXPECT_EQ(usage_events().size(), 1u);
}

TEST_F(FlashJobTest, EarlyFailuresEndTheJob) {
  struct Case {
    std::string name;
    std::function<void(FlashJobRequest&)> change;
    std::string error;
    // Whether the job came far enough to be written to the usage log. The same point decides
    // whether the stop flag has been lowered.
    bool recorded;
  };
  std::vector<Case> cases = {
      {"missing backup", [](FlashJobRequest& r) { r.restore = RestoreChoice{"gone", false}; },
       "No backup named gone on this computer", false},
      {"upper-case usb prefix takes the disk road",
       [](FlashJobRequest& r) { r.target_disk = "USB:rk3588"; }, "Invalid disk path: USB:rk3588",
       true},
      {"fight mode without safe access", [](FlashJobRequest& r) { r.fight_mode = true; },
       "Fight mode needs an SSH key, a password of at least 12 characters, or SSH turned off "
       "\xE2\x80\x94 the image's default login must not stay on.",
       true},
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised again for each case, as a case before it may have lowered the flag.
    flags_.stop->store(true);
    auto req = request(image_);
    c.change(req);
    auto result = run(req, options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The restore lookup comes before the flags are lowered.
    EXPECT_EQ(flags_.stop->load(), !c.recorded);
    if (c.recorded) ++recorded;
    // The log file does not exist until a job has been recorded, so its absence counts as zero
    // lines.
    EXPECT_EQ(fs::exists(root_ / "events" / "events.jsonl") ? usage_events().size() : 0u, recorded);
  }
  EXPECT_FALSE(fs::exists(record_ / "started"));
}

TEST(FlashProgressPayload, WritesTheMembersInOrderWithTheShortestPercent) {
  // The percent keeps its decimal even when it is whole, 100.0 and not 100, while the counts and
  // the speed are written as integers.
  EXPECT_EQ(write_flash_progress(
                FlashJobMessage::progress(FlashMessageKind::Verifying, 10, 10, 100.0, 4000000)),
            R"({"phase":"verifying","bytes_processed":10,"total_bytes":10,"percent":100.0,)"
            R"("speed_bps":4000000})");
  EXPECT_EQ(
      write_flash_progress(FlashJobMessage::progress(FlashMessageKind::Customizing, 0, 0, 0.0, 0)),
      R"({"phase":"customizing","bytes_processed":0,"total_bytes":0,"percent":0.0,)"
      R"("speed_bps":0})");
}

TEST(FlashProgressSink, MarksAndDiagnosticsGoToTheLogNotThePage) {
  auto log = std::make_shared<PhaseLog>();
  std::vector<std::string> sent;
  auto sink = on_flash_progress([&](std::string e, std::string) { sent.push_back(e); }, log);
  // A mark that repeats the current phase opens no new one, but a return to an earlier name does:
  // four marks give the three phases write, verify, write.
  for (const char* name : {"write", "write", "verify", "write"})
    (*sink)(FlashJobMessage::mark(name));
  (*sink)(FlashJobMessage::diagnostic("usb reset"));
  (*sink)(FlashJobMessage::progress(FlashMessageKind::Writing, 1, 2, 50.0, 0));
  std::vector<std::string> names;
  for (const auto& p : log->phases()) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::ElementsAre("write", "verify", "write"));
  EXPECT_THAT(log->diagnostics(), ::testing::ElementsAre("usb reset"));
  EXPECT_THAT(sent, ::testing::ElementsAre("flasher:flash-progress"));
}

// The request's members that are no card setting, each with where it goes instead.
const std::map<std::string, std::string> kRequestOnlyMembers = {
    {"jobId", "names the job's events"},
    {"imagePath", "the image written"},
    {"targetDisk", "the card written"},
    {"restore", "names a backup; the card gets the backup's text"},
};

// The card's settings, by their request name (the provisioning file spells them snake_case).
std::string provision_name_of(std::string_view request_name) {
  std::string out;
  // "fightMode" becomes "fight_mode": a capital turns into an underscore and its small letter, and
  // other characters stay as they are.
  for (char c : request_name) {
    if (is_ascii_upper(c)) out += '_';
    out += ascii_lower(c);
  }
  return out;
}

// A value other than the default for every member of the request, by its name in the record's
// description: a member added to the request without one here fails below.
const std::map<std::string, std::string> kFilledRequestMembers = {
    {"jobId", R"("job-7")"},
    {"imagePath", R"("/images/os.img.xz")"},
    {"targetDisk", R"("/dev/sdz")"},
    {"wifi", R"({"ssid":"Hangar","password":"hunter22","country":"GB"})"},
    {"hostname", R"("drone-7")"},
    {"tailscale", R"({"controlServer":"https://hs.example","authKey":"tskey-1"})"},
    {"access", R"({"ssh":"password","authorizedKey":"ssh-ed25519 AAAA","password":"pw"})"},
    {"encryption", R"({"tangServers":[{"url":"http://tang.example","adv":"eyJ9"}],"threshold":1,)"
                   R"("recoveryKey":"rk-1"})"},
    {"fightMode", "true"},
    {"restore", R"({"backup":"drone-6","sameDrone":true})"},
    {"cloudEnroll", R"({"issuer":"https://api.example","token":"tok-1"})"},
    {"initFormat", R"("first-run")"},
};

TEST(FlashRequestCopy, EveryCardSettingOfTheRequestReachesTheProvisioningFile) {
  // The members the record's description names.
  const json::Value defaults = json::to_value(FlashJobRequest{});
  std::string text = "{";
  // Goes through the record's own members and looks each up in the table, so a member added to the
  // request is missed at once.
  for (const auto& [name, value] : defaults.items()) {
    auto filled = kFilledRequestMembers.find(name);
    ASSERT_NE(filled, kFilledRequestMembers.end())
        << "the request member " << name << " has no value in kFilledRequestMembers";
    // Puts a comma before each member but the first, where the text is still the single character
    // "{".
    text += (text.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", name, filled->second);
  }
  text += "}";
  auto request = json::read<FlashJobRequest>(text);
  ASSERT_TRUE(request) << request.error().display();
  const json::Value sent = json::to_value(*request);
  for (const auto& [name, value] : sent.items()) {
    EXPECT_NE(value, defaults[name]) << name << " is its default: a copy left out would not show";
  }

  const std::string backup_text = R"({"hostname":"drone-6"})";
  // Goes through the written text and back, so the comparison is with what the file would hold and
  // not with the struct in memory.
  auto written = json::parse(write_provision_config(provision_config_of(*request, backup_text)));
  ASSERT_TRUE(written);
  std::set<std::string> matched;
  for (const auto& [name, value] : sent.items()) {
    if (kRequestOnlyMembers.contains(name)) continue;
    const std::string card_name = provision_name_of(name);
    ASSERT_TRUE(written->contains(card_name))
        << "the request member " << name << " has no place in the provisioning file (" << card_name
        << "); if it is no card setting, say where it goes in kRequestOnlyMembers";
    // Just the outer name is turned into snake_case. What lies inside, such as controlServer under
    // tailscale, has to match the request as it stands.
    EXPECT_EQ((*written)[card_name], value) << name << " was not copied into the card's settings";
    matched.insert(card_name);
  }
  EXPECT_EQ((*written)["restore"], backup_text);
  EXPECT_TRUE((*written)["vexmorad"].is_null()) << "the daemon package is the job's to add";
  // The other direction: a member of the file must come from a setting matched above, or be one of
  // the two checked by name.
  for (const auto& [name, value] : written->items()) {
    EXPECT_TRUE(matched.contains(name) || name == "restore" || name == "vexmorad")
        << "the provisioning member " << name << " is filled from no request member";
  }
}

}  // namespace
}  // namespace vexmora

#include "simulated_board.hpp"

namespace vexmora {
namespace {

// The USB road through the whole job: the package is fetched by the job and lands on the board.
TEST_F(FlashJobTest, UsbTargetIsWrittenOnTheBoardWithThePackage) {
  namespace sim = usb::sim;
  // The version in the name makes the job fetch the package, as on the card road.
  fs::path image = src_ / "board-v0.5.0.img";
  // Both tools count from sector 2048, which is 1 MiB. The partition has 32768 sectors of 512
  // bytes and the file system 16384 blocks of 1 KiB, 16 MiB either way.
  ASSERT_EQ(sh(fmt::format("truncate -s 20M '{}' && printf 'label: dos\\nstart=2048,size=32768,"
                           "type=c\\n' | {} -q '{}' && {} -F 16 --offset 2048 '{}' "
                           "16384 >/dev/null",
                           image.string(), test::tools::find("sfdisk"), image.string(),
                           test::tools::find("mkfs.vfat"), image.string())),
            0);
  ASSERT_EQ(sh(fmt::format("xz -k -T1 '{}'", image.string())), 0);
  sim::SimulatedBus bus;
  sim::TempFile storage(32 << 20);
  bus.add_board({.product_id = soc_for_key("rk356x")->product_id,
                 .storage = storage.path(),
                 .mode = sim::Mode::Loader});
  auto opts = options();
  // The job gets a plain pointer, so bus has to live until run() has returned.
  opts.usb.session.host = &bus;
  opts.usb.session.cache_dir = [this]() -> Result<fs::path> { return root_ / "appcache"; };
  opts.usb.session.retry_pause = std::chrono::milliseconds(5);
  // This road has folder settings of its own. They point at the same folders as the helper road,
  // so expect_private_folder_empty covers it as well.
  opts.usb.temp_dir = [this]() -> Result<fs::path> { return private_; };
  opts.usb.image_cache_dir = [this]() -> Result<fs::path> { return cache_; };
  auto req = request(image.string() + ".xz");
  // The small "usb:" prefix chooses this road; "USB:" is taken for a disk path, as
  // EarlyFailuresEndTheJob shows. The loop device that request() filled in is not used.
  req.target_disk = "usb:rk356x";

  auto result = run(req, opts);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, VexmoradOutcome::added("1.2.3"));
  // Reads the package from the file behind the board's storage, where the partition again starts
  // at 1 MiB.
  EXPECT_EQ(output_of(fmt::format("MTOOLS_SKIP_CHECK=1 mtype -i '{}@@1048576' "
                                  "::vexmora-update/vexmorad.deb | sha256sum | cut -c1-64",
                                  storage.path().string())),
            output_of(fmt::format("sha256sum '{}' | cut -c1-64", repo_->deb().string())));
  EXPECT_FALSE(fs::exists(record_ / "started"));  // no helper on this road
  expect_private_folder_empty();
  auto phases = progress();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front()["phase"], "decompressing");
  EXPECT_TRUE(std::any_of(phases.begin(), phases.end(), [](const json::Value& e) {
    return e["phase"] == "writing" && e["percent"] == 100.0;
  }));
  auto usage = usage_events();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["outcome"], "success");
  // The unpacked size; xz was run with -k, so the raw image is still there to measure.
  EXPECT_EQ(usage[0]["image_bytes"], fs::file_size(image));
  EXPECT_EQ(usage[0]["compressed"], true);
  EXPECT_TRUE(usage[0].contains("customize_ms"));
}

// The card's settings are copied from the request member by member. A setting added to one of
// the two records and not to the other fails here until the copy, and this list, say what
// becomes of it. Only the job's own members and the package it fetches are on one side alone.
template <typename T>
std::set<std::string> member_names(const std::set<std::string>& one_side_only) {
  std::set<std::string> names;
  // Reads the names from the record's description, so no filled object is needed and a new member
  // shows up without a change here.
  for (const auto& member : json::record_table<T>().members) {
    std::string name;  // the page's camelCase as the card's snake_case
    for (char c : member.key) {
      if (is_ascii_upper(c)) name += '_';
      name += ascii_lower(c);
    }
    // The exceptions are looked up after the conversion, so they have to be given as "job_id" and
    // not as "jobId".
    if (!one_side_only.contains(name)) names.insert(name);
  }
  return names;
}

TEST(FlashRequest, CarriesEveryCardSettingAndTheCardNothingElse) {
  // Compares names alone. Thus restore needs no exception, though the request holds a choice and
  // the card gets the backup's text; the values are compared in the FlashRequestCopy test.
  EXPECT_EQ(member_names<FlashJobRequest>({"job_id", "image_path", "target_disk"}),
            member_names<ProvisionConfig>({"vexmorad"}));
}

}  // namespace
}  // namespace vexmora
