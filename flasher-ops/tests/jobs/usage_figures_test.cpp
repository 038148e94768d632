/*
 * Tests the figures recorded about a flash job and the lookup of a backup for a restore. Job
 * figures, with a log of phases and their start times, become an event holding outcome, durations
 * and speed. That event is written as one JSON line and appended to a log. Other tests cover the
 * summary of a provision configuration, which goes into the event, and the reading of a restore
 * choice and its backup. Times are built from one fixed starting point, so the expected durations
 * are exact.
 */
#include "vexmora/flasher-ops/jobs/usage_figures.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/backup_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/records/json_reader.hpp"

#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Only differences from this point are used, so its actual value does not matter.
const Clock::time_point t0 = Clock::now();

std::vector<PhaseLog::Phase> phases(std::initializer_list<std::pair<const char*, int>> at_ms) {
  std::vector<PhaseLog::Phase> out;
  for (auto [name, ms] : at_ms) out.push_back({name, t0 + milliseconds(ms)});
  return out;
}

// Each failed job runs for 9000 ms, so a phase still open at the end has a known length.
FlashJobFigures failed(std::vector<PhaseLog::Phase> log, std::optional<std::uint64_t> decompress,
                       bool compressed) {
  return {.job_id = "j",
          .error = "boom",
          .decompress_ms = decompress,
          .compressed = compressed,
          .phases = std::move(log),
          .start = t0,
          .end = t0 + milliseconds(9000)};
}

TEST(FlashEventFigures, FailedAtIsTheLastPhaseOrWhereThePreparationStopped) {
  struct Case {
    FlashJobFigures in;
    std::string failed_at;
  };
  // With phases logged, the last one names the place. Without them, an uncompressed image gives
  // prepare, a compressed one without an unpacking time gives decompress, and one with a time
  // gives launch.
  std::vector<Case> cases = {
      {failed({}, std::nullopt, false), "prepare"},
      {failed({}, std::nullopt, true), "decompress"},  // cached copy reused, then no launch
      {failed({}, 1200, true), "launch"},
      {failed(phases({{"device", 0}}), std::nullopt, true), "device"},
      {failed(phases({{"device", 0}, {"write", 10}, {"verify", 20}}), 5, true), "verify"},
  };
  for (const auto& c : cases) {
    auto ev = flash_event_figures(c.in);
    EXPECT_EQ(ev.common.outcome, "failed");
    EXPECT_EQ(ev.common.error, "boom");
    EXPECT_EQ(ev.failed_at, c.failed_at);
  }
}

TEST(FlashEventFigures, DurationsSpeedAndOutcome) {
  FlashJobFigures ok{
      .job_id = "j",
      .app_version = "1.0.0",
      .image_bytes = 500'000'000,
      .phases = phases({{"device", 0}, {"write", 1000}, {"verify", 3500}, {"customize", 6000}}),
      .diagnostics = {"late usb"},
      .start = t0,
      .end = t0 + milliseconds(6250)};
  auto ev = flash_event_figures(ok);
  EXPECT_EQ(ev.common.outcome, "success");
  EXPECT_EQ(ev.common.duration_ms, 6250u);
  // A phase lasts until the next one starts: write runs from 1000 to 3500 ms. The last phase,
  // customize, runs from 6000 to the job's end at 6250, which gives 250.
  EXPECT_EQ(ev.write_ms, 2500u);
  EXPECT_EQ(ev.verify_ms, 2500u);
  EXPECT_EQ(ev.customize_ms, 250u);
  // Megabytes are decimal: 500000000 bytes in 2.5 seconds give 200.
  EXPECT_DOUBLE_EQ(*ev.write_mbps, 200.0);
  EXPECT_TRUE(ev.verified);
  EXPECT_FALSE(ev.diag);  // never on success
  EXPECT_FALSE(ev.failed_at);

  // Write is entered twice at the same instant, so its length is 0 although the job ran for 9000
  // ms. The error is still set, but a requested cancel takes precedence in the outcome.
  auto cancelled = failed(phases({{"write", 0}, {"write", 0}}), std::nullopt, false);
  cancelled.cancel_requested = true;
  cancelled.diagnostics = {"a", "b"};
  ev = flash_event_figures(cancelled);
  EXPECT_EQ(ev.common.outcome, "cancelled");
  EXPECT_EQ(ev.write_ms, 0u);
  EXPECT_FALSE(ev.write_mbps);  // a zero-length write gives no speed
  EXPECT_FALSE(ev.verified);
  EXPECT_EQ(ev.diag, (std::vector<std::string>{"a", "b"}));
}

TEST(FlashEvent, OneLineWithTheMembersInOrderAndAbsentOnesLeftOut) {
  FlashJobFigures in = failed(phases({{"write", 0}}), 42, true);
  // A host name of blanks counts as not set, so the event says false for it.
  in.summary = summarize_provision_config({.hostname = "  ", .init_format = InitFormat::FirstRun});
  auto ev = flash_event_figures(in);
  ev.common.arch = "x86_64";
  // Member order is part of the comparison. Phases that did not run are left out, while the empty
  // app_version is still written. The speed is 0.0 here, not absent, because 0 bytes were written
  // over 9000 ms.
  EXPECT_EQ(write_flash_event(ev),
            R"({"event":"flash","job_id":"j","app_version":"","os":"linux","arch":"x86_64",)"
            R"("outcome":"failed","duration_ms":9000,"error":"boom","wifi":false,"hostname":false,)"
            R"("remote":"off","ssh":"image-default","encryption":false,"init_format":"first-run",)"
            R"("image_bytes":0,"compressed":true,"verified":false,"failed_at":"write",)"
            R"("decompress_ms":42,"write_ms":9000,"write_mbps":0.0})");

  // The logs folder does not exist yet, so recording has to create it. The second call must append
  // rather than replace the first line.
  fs::path dir = test::files::make_temp_dir("vexmora-events") / "logs";
  record_flash_event(ev, dir);
  record_flash_event(ev, dir);
  EXPECT_EQ(read_file_text(dir / "events.jsonl").value_or(std::string()),
            write_flash_event(ev) + "\n" + write_flash_event(ev) + "\n");
  fs::remove_all(dir.parent_path());
}

TEST(ProvisionSummary, ReadsWhatTheCardCarries) {
  TangServer tang{"http://tang", "{}"};
  ProvisionConfig full{.hostname = "d",
                       .wifi = WifiConfig{"net", "", "DE"},
                       .tailscale = TailscaleConfig{" https://hs.example ", "k"},
                       .access = AccessConfig{.ssh = SshMode::KeyOnly},
                       .encryption = EncryptionConfig{{tang}, 1, "rk"}};
  // Wi-Fi counts even with an empty password. A control server that is not blank makes the remote
  // headscale.
  EXPECT_EQ(summarize_provision_config(full),
            (records::ProvisionSummary{true, true, "headscale", "key", true, "cloud-init"}));
  // A blank server falls back to tailscale. A threshold of 2 with one server listed cannot be met,
  // so encryption is reported as false.
  full.tailscale->control_server = " ";
  full.encryption->threshold = 2;  // more than the servers listed
  full.access->ssh = SshMode::Disabled;
  EXPECT_EQ(summarize_provision_config(full),
            (records::ProvisionSummary{true, true, "tailscale", "disabled", false, "cloud-init"}));
}

TEST(RestoreLookup, TheBackupWithSameDroneInKeyOrder) {
  fs::path dir = test::files::make_temp_dir("vexmora-backups");
  std::ofstream(dir / "d-1.json")
      << R"({"z":{"b":1,"a":2.50},"sameDrone":true,"card":"x","format":1})";
  std::ofstream(dir / "list.json") << R"([1,2])";
  // The caller's choice replaces the stored sameDrone, here true with false. Keys are sorted
  // inside nested objects too, and 2.50 is written as 2.5.
  EXPECT_EQ(load_restore_backup({"d-1", false}, dir),
            R"({"card":"x","format":1,"sameDrone":false,"z":{"a":2.5,"b":1}})");
  // The file is valid JSON, but an array is not accepted as a backup.
  EXPECT_EQ(load_restore_backup({"list", true}, dir).error(), "This isn't an Vexmora backup");
  // Malformed ids give the same text as a missing backup, with the id repeated as given.
  for (const char* id : {"", "../d-1", "d_1", "missing"})
    EXPECT_EQ(load_restore_backup({id, true}, dir).error(),
              fmt::format("No backup named {} on this computer", id));
  fs::remove_all(dir);

  // A choice may be a two-element array or an object. When the object lacks a member, the error
  // names it.
  EXPECT_EQ(read_restore_choice_value(*json::parse(R"(["b",true])")), (RestoreChoice{"b", true}));
  EXPECT_THAT(read_restore_choice_value(*json::parse(R"({"backup":"b"})")).error(),
              ::testing::HasSubstr("sameDrone"));
}

}  // namespace
}  // namespace vexmora
