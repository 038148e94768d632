/*
 * Exercises how jobs outlive the page that started them: the cancel flags, the JobWatch and the
 * notice built from it. JobTracker feeds a watch with a job's start, progress and end;
 * orphan_running_jobs plays the end of a page; orphaned_jobs shows what the next page would see,
 * and await_orphaned_job hands a job's end over once. The order of these calls decides what is
 * shown. Waits that must block run in std::async and are checked with a 50 ms timeout.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/args.hpp"

namespace vexmora::app::commands {
namespace {

TEST(CancelFlash, RaisesBothFlagsThatTheJobShares) {
  FlasherState state;
  FlashFlags flags = flash_flags(state);
  // The job holds the state's own flags, not copies.
  EXPECT_EQ(flags.stop.get(), state.cancel_download.get());
  // Equal pointers mean that a cancel raised later reaches a job already running, with no further
  // call.
  EXPECT_EQ(flags.cancel_requested.get(), state.cancel_flash.get());
  raise_flash_cancel(state);
  EXPECT_TRUE(flags.stop->load());
  EXPECT_TRUE(flags.cancel_requested->load());
}

// What orphaned_jobs gives when nothing is left over: the three keys stay, each null.
constexpr const char* kNone = R"({"download":null,"flash":null,"write":null})";

TEST(JobWatch, OnlyAJobWhosePageEndedIsShownAndItsEndGoesToTheNextPage) {
  JobWatch watch;
  {
    // A job that ends while its page lives is its page's business alone.
    JobTracker done(std::shared_ptr<JobWatch>(&watch, [](auto*) {}), JobKind::flash, "a", "{}");
    // It ended before orphan_running_jobs and no write record was kept, so it is not shown later;
    // the test with w1 keeps a record and expects the opposite.
    done.end(JsonText{"\"builtIn\""});
  }
  orphan_running_jobs(watch);
  EXPECT_EQ(orphaned_jobs(watch), kNone);

  auto shared = std::shared_ptr<JobWatch>(&watch, [](auto*) {});
  JobTracker job(shared, JobKind::flash, "b", R"({"jobId":"b"})");
  job.progress(R"({"phase":"writing"})");
  EXPECT_EQ(orphaned_jobs(watch), kNone);
  orphan_running_jobs(watch);
  EXPECT_EQ(
      orphaned_jobs(watch),
      R"({"download":null,"flash":{"jobId":"b","args":{"jobId":"b"},"progress":{"phase":"writing"},"ended":false},"write":null})");
  // Another write while it runs is refused by the job itself and leaves this one watched.
  {
    // If c took b's place in the watch, the wait for b below would be refused instead of timing
    // out.
    JobTracker busy(shared, JobKind::flash, "c", "{}");
    busy.end(fail("busy"));
  }
  auto waiting =
      std::async(std::launch::async, [&] { return await_orphaned_job(watch, "flash", "b"); });
  // Still blocked after 50 ms, so the wait was not refused and does not return before the job
  // ends.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  job.end(JsonText{R"({"added":"1.2.0"})"});
  auto answer = waiting.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->text, R"({"added":"1.2.0"})");
  // Taken once: a later page is not shown it again.
  EXPECT_EQ(orphaned_jobs(watch), kNone);
  EXPECT_EQ(await_orphaned_job(watch, "flash", "b").error(),
            "No such job is waiting for this page.");
}

TEST(JobWatch, AFailedOrDroppedJobEndsWithItsErrorAndUnknownJobsAreRefused) {
  auto watch = std::make_shared<JobWatch>();
  {
    JobTracker failed(watch, JobKind::download, "d", "{}");
    orphan_running_jobs(*watch);
    failed.end(fail("Download failed: HTTP 503 Service Unavailable"));
  }
  // The shown JSON says only that the job ended; its error text comes through the wait below.
  EXPECT_EQ(
      orphaned_jobs(*watch),
      R"({"download":{"jobId":"d","args":{},"progress":null,"ended":true},"flash":null,"write":null})");
  // The refusals for a wrong kind and an unknown kind come first: they must leave the download's
  // end in place for the wait that takes it.
  EXPECT_EQ(await_orphaned_job(*watch, "flash", "d").error(),
            "No such job is waiting for this page.");
  EXPECT_EQ(await_orphaned_job(*watch, "upload", "d").error(),
            "No such job is waiting for this page.");
  EXPECT_EQ(await_orphaned_job(*watch, "download", "d").error(),
            "Download failed: HTTP 503 Service Unavailable");
  {
    // Leaves its scope without end(), yet the watch must get an end with a fixed error text, or
    // the wait below would have nothing to return.
    JobTracker dropped(watch, JobKind::flash, "f", "{}");
    orphan_running_jobs(*watch);
  }
  EXPECT_EQ(await_orphaned_job(*watch, "flash", "f").error(), "The job ended without an answer.");
}

TEST(JobWatch, TheArgumentsShownLeaveTheSecretsOut) {
  FlashJobRequest request;
  request.job_id = "j";
  request.wifi = WifiConfig{.ssid = "Field", .password = "wifi-secret", .country = "DE"};
  request.tailscale = TailscaleConfig{.control_server = "https://hs", .auth_key = "tskey-secret"};
  request.access = AccessConfig{.ssh = SshMode::Password, .password = "pw-secret"};
  request.cloud_enroll = CloudEnrollment{.issuer = "i", .token = "cloud-secret"};
  request.hostname = "hawk";
  std::string shown = shown_flash_args(request);
  // The four secrets sit in four different parts of the request, so a leak from one part alone
  // fails the test.
  for (const char* secret : {"wifi-secret", "tskey-secret", "pw-secret", "cloud-secret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  // The quotes make a match a whole JSON string, so Field inside a longer value would not count.
  for (const char* kept : {"\"Field\"", "\"https://hs\"", "\"hawk\"", "\"password\""})
    EXPECT_NE(shown.find(kept), std::string::npos) << shown;
}

// The watch lives on the test's stack, so the pointer must not delete it. Declare the watch before
// the trackers that use it, so that it is destroyed after them.
std::shared_ptr<JobWatch> unowned(JobWatch& watch) {
  return std::shared_ptr<JobWatch>(&watch, [](auto*) {});
}

// GivenUpNotice relies on this hostname: with no flash in the watch, "hawk" can come only from
// here.
json::Value write_record(const char* job_id) {
  return json::Value{{"jobId", job_id},
                     {"stage", "flash"},
                     {"request", {{"hostname", "hawk"}, {"targetDisk", "/dev/sdb"}}}};
}

TEST(JobWatch, AKeptWriteGoesToTheNextPageWithItsFlashHoweverItsPageEnded) {
  JobWatch watch;
  EXPECT_EQ(keep_write_record(watch, json::Value{{"stage", "image"}}).error(),
            "A write record needs the write's jobId.");
  ASSERT_TRUE(keep_write_record(watch, write_record("w1")));
  // Its flash ended and was answered, but the page ended before it showed that.
  {
    JobTracker done(unowned(watch), JobKind::flash, "w1", R"({"jobId":"w1"})");
    done.end(JsonText{"\"builtIn\""});
  }
  EXPECT_EQ(orphaned_jobs(watch), kNone);  // its own page still runs
  orphan_running_jobs(watch);
  auto shown = json::parse(orphaned_jobs(watch));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["write"], write_record("w1"));
  EXPECT_EQ((*shown)["flash"]["ended"], true);
  EXPECT_EQ(await_orphaned_job(watch, "flash", "w1")->text, "\"builtIn\"");

  // The next page keeps its own record: nothing is orphaned until that page ends too.
  ASSERT_TRUE(keep_write_record(watch, write_record("w2")));
  // The new record has taken the place of w1's, which was orphaned and would otherwise still show.
  EXPECT_EQ(orphaned_jobs(watch), kNone);
  // A flash its page asked for just before it ended starts after the end was seen.
  orphan_running_jobs(watch);
  JobTracker late(unowned(watch), JobKind::flash, "w2", R"({"jobId":"w2"})");
  // Shown without another orphan_running_jobs after the flash began, because the end of w2's page
  // was already seen.
  EXPECT_EQ((*json::parse(orphaned_jobs(watch)))["flash"]["jobId"], "w2");
  // Once a page has shown a write's end it drops the record, and the next write is its own.
  ASSERT_TRUE(keep_write_record(watch, nullptr));
  late.end(JsonText{"null"});
  // Dropping the record does not drop the flash: its end can still be taken.
  EXPECT_EQ(await_orphaned_job(watch, "flash", "w2")->text, "null");
  orphan_running_jobs(watch);
  EXPECT_EQ(orphaned_jobs(watch), kNone);
}

TEST(JobWatch, AWaitOfAPageThatEndedLeavesTheJobsEndToTheNextPage) {
  auto watch = std::make_shared<JobWatch>();
  JobTracker download(watch, JobKind::download, "d", "{}");
  orphan_running_jobs(*watch);
  auto first =
      std::async(std::launch::async, [&] { return await_orphaned_job(*watch, "download", "d"); });
  // The page that waits ends too; the one after it waits again. On a busy machine the wait may
  // begin only after that end, as the next page's: the end after that one ends it then.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  do orphan_running_jobs(*watch);
  while (first.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
  // The wait is refused though the download still runs, so it does not take the end meant for the
  // next page.
  EXPECT_EQ(first.get().error(), "No such job is waiting for this page.");
  auto next =
      std::async(std::launch::async, [&] { return await_orphaned_job(*watch, "download", "d"); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  download.end(JsonText{R"({"image_path":"/c/x.img.xz"})"});
  auto answer = next.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->text, R"({"image_path":"/c/x.img.xz"})");
}

TEST(GivenUpNotice, SaysWhetherACardIsBeingWrittenNow) {
  const std::string lead =
      "The Flasher window stopped working twice within a minute, so it was not restarted on its "
      "own. ";
  // Builds an orphaned job that is still running; result or error is filled in afterwards where a
  // case needs an ended one.
  auto job = [](const char* args, const char* progress) {
    return WatchedJob{.job_id = "w", .args = args, .progress = progress, .orphaned = true};
  };
  // A device path as targetDisk makes the notice speak of a card; the usb: target further down
  // makes it a board.
  constexpr const char* kCard = R"({"hostname":"hawk","targetDisk":"/dev/sdb"})";
  WatchedJob written = job(kCard, "null"),
             failed = job(R"({"hostname":null,"targetDisk":"/dev/sdb"})", "null");
  written.result = "null";
  failed.error = "write to device: No space left on device (os error 28)";
  // Copied after result is set, so it is the finished write with only the orphaned mark changed;
  // the notice must pass over it.
  WatchedJob earlier = written;  // a write its own page saw to the end
  earlier.orphaned = false;
  struct Case {
    const char* what;
    std::optional<WatchedJob> flash, download;
    bool kept;
    std::string status;
  };
  // Percentages come out whole: 40.4 reads "40 %" and 6.4 reads "6 %". A flash's own hostname
  // counts before the record's: null there gives just "the card", although the record says hawk.
  const Case cases[] = {
      {"nothing", {}, {}, false, "No card is being written now."},
      {"an earlier write only", earlier, {}, false, "No card is being written now."},
      {"the helper writing",
       job(kCard, R"({"phase":"writing","bytes_processed":40,"total_bytes":100,"percent":40.4})"),
       {},
       true,
       "The card for hawk is being written now (writing, 40 %). Keep the card in until the write "
       "ends."},
      {"the unpack",
       job(kCard, R"({"phase":"decompressing","percent":null})"),
       {},
       true,
       "The card for hawk is being written now (unpacking its image). Keep the card in until the "
       "write ends."},
      {"a board over USB, just started",
       job(R"({"hostname":"hawk","targetDisk":"usb:rk3588:1-2"})", "null"),
       {},
       true,
       "The board for hawk is being written now (starting). Keep the board connected until the "
       "write ends."},
      {"the write ended meanwhile",
       written,
       {},
       true,
       "The card for hawk was written to its end; you can take it out."},
      {"the write failed meanwhile, without a hostname",
       failed,
       {},
       true,
       "The write of the card failed: write to device: No space left on device (os error 28)"},
      {"the write's download",
       {},
       job("{}", R"({"downloaded_bytes":6,"percent":6.4})"),
       true,
       "The card for hawk is not being written yet: its image is downloading (6 %). The write "
       "goes on once you load the page again."},
      {"between the download and the flash",
       {},
       {},
       true,
       "A write of the card for hawk was being prepared; nothing has been written to it yet. Load "
       "the page again to go on with it."},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case keeps one case's jobs out of the next one's notice.
    JobWatch watch;
    watch.flash = c.flash;
    watch.download = c.download;
    if (c.kept)
      watch.write = WriteRecord{.job_id = "w", .record = write_record("w"), .orphaned = true};
    EXPECT_EQ(given_up_notice(watch), lead + c.status) << c.what;
  }
}

}  // namespace
}  // namespace vexmora::app::commands
