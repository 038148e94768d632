/*
 * Checks the JSON lines written for usage events and the upload that each recorded event sets off.
 * The first test compares the writer's text with exact strings, so a change in member order,
 * number format or defaults makes it fail. The second passes two events through the recorders into
 * one log, then checks the log and a counter raised by a replaced upload starter. That starter
 * outlives the call that installs it, so the test takes it out before its counter goes away.
 */
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/usage_events_internal.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

records::UsageEventCommon download_common(std::string outcome, std::optional<std::string> error) {
  return {.event = "download",
          .job_id = "ab12",
          .app_version = "0.4.0",
          .os = "linux",
          .arch = "x86_64",
          .outcome = std::move(outcome),
          .duration_ms = 1500,
          .error = std::move(error)};
}

// An unset `mbps` or `error` leaves its member out, while defaults such as `retries` 0 and
// `cached` false are still written. An `mbps` of 0.0 counts as set, so the cancelled case expects
// "mbps":0.0.
TEST(DownloadEvent, MembersInTheirFixedOrderWithAbsentOnesLeftOut) {
  struct Case {
    records::DownloadUsageEvent event;
    std::string line;
  } cases[] = {
      {{.common = download_common("success", std::nullopt), .bytes = 1'000'000'000, .cached = true},
       R"({"event":"download","job_id":"ab12","app_version":"0.4.0","os":"linux",)"
       R"("arch":"x86_64","outcome":"success","duration_ms":1500,"bytes":1000000000,)"
       R"("cached":true,"retries":0,"restarts":0,"resumed_bytes":0})"},
      {{.common = download_common("success", std::nullopt),
        .bytes = 1'000'000'000,
        .mbps = 100.0,
        .retries = 2,
        .restarts = 1,
        .resumed_bytes = 4096},
       R"({"event":"download","job_id":"ab12","app_version":"0.4.0","os":"linux",)"
       R"("arch":"x86_64","outcome":"success","duration_ms":1500,"bytes":1000000000,)"
       R"("cached":false,"mbps":100.0,"retries":2,"restarts":1,"resumed_bytes":4096})"},
      {{.common = download_common("cancelled", "Download cancelled"), .mbps = 0.0},
       R"({"event":"download","job_id":"ab12","app_version":"0.4.0","os":"linux",)"
       R"("arch":"x86_64","outcome":"cancelled","duration_ms":1500,"error":"Download cancelled",)"
       R"("bytes":0,"cached":false,"mbps":0.0,"retries":0,"restarts":0,"resumed_bytes":0})"},
      // An address with credentials in the error keeps only its host.
      {{.common = download_common("failed", "Failed to fetch https://me:pw@host/i.img.xz: 401")},
       R"({"event":"download","job_id":"ab12","app_version":"0.4.0","os":"linux",)"
       R"("arch":"x86_64","outcome":"failed","duration_ms":1500,)"
       R"("error":"Failed to fetch https://host/i.img.xz: 401",)"
       R"("bytes":0,"cached":false,"retries":0,"restarts":0,"resumed_bytes":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_download_event(c.event), c.line);
}

TEST(JobEvents, EachRecordedLineStartsOneUpload) {
  std::atomic<int> uploads{0};
  set_usage_upload_starter([&] { ++uploads; });
  const fs::path root = test::files::make_temp_dir("vx-jobs");
  const fs::path dir = root / "logs";

  records::DownloadUsageEvent download{.common = download_common("success", std::nullopt),
                                       .bytes = 5};
  record_download_event(download, dir);
  records::FlashUsageEvent flash{
      .common = download_common("success", std::nullopt),
      .summary = {.remote = "off", .ssh = "key", .init_format = "cloud-init"}};
  // The shared helper names its event "download", so a flash event has to be renamed before it is
  // recorded.
  flash.common.event = "flash";
  record_flash_event(flash, dir);
  // The test never makes `dir`, so the recorder has to create it.
  EXPECT_EQ(test::files::read_text(dir / "events.jsonl"),
            write_download_event(download) + "\n" + write_flash_event(flash) + "\n");
  // Nothing is waited for here: the starter must have been called by the time a recorder returns.
  EXPECT_EQ(uploads, 2);

  // No log folder: no line and no upload.
  test::files::write_text(root / "file", "x");
  // `root / "file"` is a regular file, so no folder can be made below it.
  record_download_event(download, root / "file" / "logs");
  EXPECT_EQ(uploads, 2);

  // The lambda refers to the local `uploads` and would dangle if it stayed installed after the
  // test.
  set_usage_upload_starter(nullptr);
  fs::remove_all(root);
}

}  // namespace
