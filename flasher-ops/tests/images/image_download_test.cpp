/*
 * Runs run_download_image against a local server that breaks, restarts, cancels or refuses
 * transfers according to a plan. The tests check the three things a call produces: its result, the
 * progress events passed to the callback, and the line it appends to events.jsonl. The server and
 * the flags share their cancel atomics, so the server can cancel a download while it is sending
 * the body. A last test pins the JSON text of a progress event.
 */
#include "vexmora/flasher-ops/images/image_download.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_server.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace test::download;
using namespace std::chrono_literals;

// Fixture state carries over between run() calls within a test: the image cached by one call is
// found by the next, and the event log keeps growing.
class DownloadImageTest : public ::testing::Test {
 protected:
  // The image is 3 << 20 = 3145728 bytes, the figure expected in the progress and usage events
  // below.
  DownloadImageTest() : server_(make_image(3 << 20, 7)) {
    // Shared with the server rather than copied, so a flag raised on one side is seen on the
    // other.
    flags_.stop = server_.cancel;
    flags_.cancel_requested = std::make_shared<std::atomic<bool>>(false);
    options_.app_version = "1.2.3";
    options_.cache_dir = [this]() -> Result<fs::path> { return folder_.path() / "images"; };
    options_.events_dir = folder_.path() / "logs";
    // Shortens the pause between attempts so that planned failures do not slow the tests.
    options_.download.retry_step = 1ms;
  }

  Result<records::PreparedImage> run(std::string_view job = "0123456789abcdef") {
    return run_download_image(
        job, server_.url("/os/v1.img.xz"), server_.url("/sum"), flags_,
        [this](std::string event, std::string payload) {
          // Guards the list in case progress is reported from another thread; the tests read it
          // only after run() has returned.
          std::lock_guard lock(mutex_);
          events_.emplace_back(std::move(event), std::move(payload));
        },
        options_);
  }
  // The recorded usage events, oldest first.
  std::vector<std::string> usage_events() const {
    // The log holds one JSON object per line, so the line count is also the number of recorded
    // calls.
    std::vector<std::string> lines;
    std::istringstream in(test::files::read_text(folder_.path() / "logs" / "events.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ImageServer server_;
  test::files::TempDir folder_{"vexmora-download"};
  FlashFlags flags_;
  DownloadImageOptions options_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(DownloadImageTest, ProgressGoesToThePageAndEachCallRecordsOneEvent) {
  // A cancellation left from before the call is forgotten.
  flags_.stop->store(true);
  flags_.cancel_requested->store(true);
  // The first response breaks off after 1 << 20 = 1048576 bytes, and the second ignores the range
  // asked for and sends the whole image. Those partial bytes are dropped, hence one retry, one
  // restart and resumed_bytes 0 in the event.
  server_.plan({{Plan::BreakAt, 0, 1 << 20}, {Plan::IgnoreRange}});
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(
      records::write_prepared_image(*first),
      fmt::format(R"({{"image_path":"{}","checksum":"{}","cached":false}})",
                  (folder_.path() / "images" / "v1.img.xz").string(), sha_of(server_.image())));
  // Fatal, because back() on an empty vector below would be undefined behaviour.
  ASSERT_FALSE(events_.empty());
  for (const auto& [name, _] : events_) EXPECT_EQ(name, "flasher:download-progress");
  EXPECT_EQ(events_.back().second,
            R"({"downloaded_bytes":3145728,"total_bytes":3145728,"percent":100.0,"speed_bps":0})");

  // The same URL again under another job id: the image is now in the cache, and the usage event is
  // still written.
  auto second = run("fedcba9876543210");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->cached);

  auto lines = usage_events();
  ASSERT_EQ(lines.size(), 2u);
  // One retry, one restart, and a rate over the summed attempt time.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  R"(\{"event":"download","job_id":"0123456789abcdef","app_version":"1\.2\.3",)"
                  R"("os":"linux","arch":"[a-z0-9_]+","outcome":"success","duration_ms":[0-9]+,)"
                  R"("bytes":3145728,"cached":false,"mbps":[0-9.e+-]+,"retries":1,)"
                  R"("restarts":1,"resumed_bytes":0\})"));
  // Here "retries" directly follows "cached": a call served from the cache has no attempt time, so
  // its event carries no "mbps" member.
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex(
                  R"(\{"event":"download","job_id":"fedcba9876543210",.*"outcome":"success",)"
                  R"("duration_ms":[0-9]+,"bytes":3145728,"cached":true,"retries":0,)"
                  R"("restarts":0,"resumed_bytes":0\})"));
}

TEST_F(DownloadImageTest, ACancelledDownloadIsRecordedAsCancelledAndAFailureAsFailed) {
  // The server raises the polled flag mid-body; cancel_flash raises both.
  server_.plan({{Plan::CancelAt, 0, 1 << 20}});
  // Lets the server raise the polled flag together with the stop flag it already shares.
  server_.cancel_requested = flags_.cancel_requested;
  auto cancelled = run();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Download cancelled");

  // Both flags are still raised from the cancelled run. Getting the 404 here, and not another
  // cancellation, depends on each call clearing them first.
  server_.plan({{Plan::Status, 404}});
  auto failed = run();
  ASSERT_FALSE(failed.has_value());

  // Fails before any request is made. The event is still recorded, since events_dir is set
  // separately from the cache folder.
  options_.cache_dir = []() -> Result<fs::path> {
    return fail("This system has no cache directory");
  };
  auto nowhere = run();
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), "This system has no cache directory");

  auto lines = usage_events();
  ASSERT_EQ(lines.size(), 3u);
  // The cancellation: nothing kept, and a rate of 0 since attempt time was spent.
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("outcome":"cancelled",)"));
  EXPECT_THAT(
      lines[0],
      ::testing::HasSubstr(R"("error":"Download cancelled","bytes":0,"cached":false,"mbps":0.0,)"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("outcome":"failed",)"));
  EXPECT_THAT(lines[1],
              ::testing::HasSubstr(R"("error":"Download failed: HTTP 404 Not Found","bytes":0,)"));
  // No attempt was made, so "mbps" is absent, unlike the 0.0 of the cancelled download.
  EXPECT_THAT(lines[2],
              ::testing::EndsWith(R"("error":"This system has no cache directory","bytes":0,)"
                                  R"("cached":false,"retries":0,"restarts":0,"resumed_bytes":0})"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("outcome":"failed",)"));
}

TEST(DownloadProgressJson, MembersInOrderAndAPercentThatIsNotFiniteIsNull) {
  EXPECT_EQ(write_download_progress({1, 4, 25.0, 9}),
            R"({"downloaded_bytes":1,"total_bytes":4,"percent":25.0,"speed_bps":9})");
  // JSON has no way to write NaN, so the member stays in place with null as its value.
  EXPECT_EQ(write_download_progress({0, 0, std::nan(""), 0}),
            R"({"downloaded_bytes":0,"total_bytes":0,"percent":null,"speed_bps":0})");
  // 200.0 / 3 is written with enough digits to read back as the same double, while a whole value
  // such as 25.0 keeps its ".0".
  EXPECT_EQ(write_download_progress({2, 3, 200.0 / 3, 0}),
            R"({"downloaded_bytes":2,"total_bytes":3,"percent":66.66666666666667,"speed_bps":0})");
}

}  // namespace
}  // namespace vexmora
