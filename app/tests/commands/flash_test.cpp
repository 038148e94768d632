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
  EXPECT_EQ(flags.cancel_requested.get(), state.cancel_flash.get());
  raise_flash_cancel(state);
  EXPECT_TRUE(flags.stop->load());
  EXPECT_TRUE(flags.cancel_requested->load());
}

constexpr const char* kNone = R"({"download":null,"flash":null})";

TEST(JobWatch, OnlyAJobWhosePageEndedIsShownAndItsEndGoesToTheNextPage) {
  JobWatch watch;
  {
    // A job that ends while its page lives is its page's business alone.
    JobTracker done(std::shared_ptr<JobWatch>(&watch, [](auto*) {}), JobKind::flash, "a", "{}");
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
      R"({"download":null,"flash":{"jobId":"b","args":{"jobId":"b"},"progress":{"phase":"writing"},"ended":false}})");
  // Another write while it runs is refused by the job itself and leaves this one watched.
  {
    JobTracker busy(shared, JobKind::flash, "c", "{}");
    busy.end(fail("busy"));
  }
  auto waiting =
      std::async(std::launch::async, [&] { return await_orphaned_job(watch, "flash", "b"); });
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
  EXPECT_EQ(orphaned_jobs(*watch),
            R"({"download":{"jobId":"d","args":{},"progress":null,"ended":true},"flash":null})");
  EXPECT_EQ(await_orphaned_job(*watch, "flash", "d").error(),
            "No such job is waiting for this page.");
  EXPECT_EQ(await_orphaned_job(*watch, "upload", "d").error(),
            "No such job is waiting for this page.");
  EXPECT_EQ(await_orphaned_job(*watch, "download", "d").error(),
            "Download failed: HTTP 503 Service Unavailable");
  {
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
  for (const char* secret : {"wifi-secret", "tskey-secret", "pw-secret", "cloud-secret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  for (const char* kept : {"\"Field\"", "\"https://hs\"", "\"hawk\"", "\"password\""})
    EXPECT_NE(shown.find(kept), std::string::npos) << shown;
}

}  // namespace
}  // namespace vexmora::app::commands
