#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/backup_docs.hpp"
#include "fleet/backup_internal.hpp"
#include "vexmora/base/rfc3339.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::backups::doc;
using test::backups::rfc3339;
using test::loopback::Request;
using test::loopback::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Devices behind one loopback server, "/<name>/api/backup" each; the tests say how each answers.
class BackupLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route_prefix("GET", "/", [this](const Request& r) {
      std::string name = r.path.substr(1, r.path.find('/', 1) - 1);
      std::lock_guard lock(mutex_);
      auto it = answers_.find(name);
      return it != answers_.end() ? it->second(r) : Response::with_status(404);
    });
  }

  void answer(const std::string& name, std::function<Response(const Request&)> how) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(how);
  }
  void answer_backup(const std::string& name, std::string created) {
    answer(name, [name, created](const Request&) { return Response::json(doc(name, created)); });
  }
  std::string url(const std::string& name) const { return server_.url("/" + name); }
  TailnetPeer peer(const std::string& name) {
    // "http://" and the DNS name reach this server.
    return {.host_name = name, .dns_name = url(name).substr(7), .os = "linux", .online = true};
  }
  std::size_t requests_of(const std::string& name) {
    return server_.requests_to("/" + name + "/api/backup").size();
  }

  std::vector<BackupEntry> cycle(std::vector<TailnetPeer> peers,
                                 std::chrono::milliseconds limit = kBackupRequestLimit) {
    BackupCycleServices services{
        .peers = [&] { return peers; },
        .probe = [](const std::vector<std::string>& urls) { return urls; },
        .announce = [this] { ++announced_; },
        .report_failure = [this](std::string_view what) { reported_.emplace_back(what); },
        .problems = &problems_,
        .report_problem = [this](const BackupProblem& p) { told_.push_back(p); },
        .request_limit = limit,
    };
    return run_backup_cycle(dir_, {in_flight_mutex_, in_flight_}, services);
  }

  Result<BackupEntry> backup(const std::string& name,
                             std::chrono::milliseconds limit = kBackupRequestLimit) {
    return backup_one_drone(dir_, {in_flight_mutex_, in_flight_}, from(name), limit);
  }
  BackupSource from(const std::string& name) const { return {url(name), name}; }

  test::env::ScopedEnv cloud_{kCloudApiUrlEnv, "https://cloud.vexmora.test"};
  test::files::TempDir tmp_{"vexmora-backup-limits"};
  fs::path dir_ = tmp_ / "backups";
  test::loopback::LoopbackHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::function<Response(const Request&)>> answers_;
  std::mutex in_flight_mutex_;
  std::set<std::string> in_flight_;
  std::vector<std::string> reported_;
  BackupProblems problems_;
  std::vector<BackupProblem> told_;
  int announced_ = 0;
};

TEST_F(BackupLimits, ARefusedDeviceIsToldOncePerReasonAskedEveryPassAndClearedByABackup) {
  const auto now = std::chrono::system_clock::now();
  std::string created = rfc3339(now + 30h);  // the device's clock runs a day ahead
  std::string host = "clock";
  answer("clock", [&](const Request&) { return Response::json(doc(host, created)); });
  const std::string name = url("clock").substr(7);
  const std::string ahead = fmt::format(
      "The drone's backup is dated {}, more than a day ahead of this computer's clock — it was "
      "not saved. Check the date on the drone and on this computer",
      created);

  for (int pass = 1; pass <= 3; ++pass) EXPECT_TRUE(cycle({peer("clock")}).empty());
  EXPECT_EQ(requests_of("clock"), 3u) << "asked again every pass";
  const BackupProblem first{.source = name, .host_name = "clock", .reason = ahead};
  EXPECT_THAT(told_, ElementsAre(first));
  EXPECT_THAT(problems_.list(), ElementsAre(first));
  EXPECT_EQ(announced_, 1) << "the page hears of the problem once";

  // Another reason is news again.
  host = "other";
  EXPECT_TRUE(cycle({peer("clock")}).empty());
  const BackupProblem second{
      .source = name,
      .host_name = "clock",
      .reason = "clock sent a backup of other — only a drone's own backups are kept"};
  EXPECT_THAT(told_, ElementsAre(first, second));
  EXPECT_THAT(problems_.list(), ElementsAre(second));

  // Its next backup is saved: nothing is wrong any more, and the page hears so.
  host = "clock";
  created = rfc3339(now);
  EXPECT_EQ(cycle({peer("clock")}).size(), 1u);
  EXPECT_TRUE(problems_.list().empty());
  EXPECT_EQ(told_.size(), 2u);
  EXPECT_EQ(announced_, 3);
}

TEST_F(BackupLimits, ADeviceSendingLargeAnswersThatAreNotKeptIsAskedTwiceADay) {
  // Just under the answer's bound, and naming another host: fetched in full, never kept.
  const std::string head =
      doc("someone-else", rfc3339(std::chrono::system_clock::now()), R"(,"pad":")");
  std::string large = head.substr(0, head.size() - 1);
  large.append(kBackupBodyLimit - 1024 - large.size(), 'x');
  large += "\"}";
  answer("hog", [&](const Request&) { return Response::json(large); });

  for (int pass = 1; pass <= 4; ++pass) cycle({peer("hog")});
  EXPECT_EQ(requests_of("hog"), 2u);
  EXPECT_TRUE(backup_refusals_spent(url("hog")));
  EXPECT_EQ(problems_.list().size(), 1u) << "its problem stays listed meanwhile";
  // The button on the page still asks at once.
  EXPECT_FALSE(backup("hog"));
  EXPECT_EQ(requests_of("hog"), 3u);
}

TEST_F(BackupLimits, AnEndlessAnswerIsCutOffAndTheOtherDevicesAreStillBackedUp) {
  const long before = peak_resident_kib();
  answer("endless", [](const Request&) { return Response::generated(std::nullopt); });
  answer_backup("fine", rfc3339(std::chrono::system_clock::now()));

  auto saved = cycle({peer("endless"), peer("fine")});
  EXPECT_THAT(saved, ElementsAre(::testing::Field(&BackupEntry::hostname, "fine")));
  auto endless = backup("endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "The drone's backup is larger than 8 MiB — it was not saved");
  // Two answers of 8 MiB at most were held, and nothing of them is kept; the bound leaves room
  // for the sanitizer build's redzones and quarantine, and is far below an unbounded read.
  EXPECT_LT(peak_resident_kib() - before, 256 * 1024) << "KiB more at the peak";
  EXPECT_EQ(list_backup_entries(dir_).size(), 1u);
}

TEST_F(BackupLimits, WhatAPassThrowsIsReportedAndThePassEnds) {
  BackupCycleServices services{
      .peers = []() -> std::vector<TailnetPeer> { throw std::runtime_error("status unreadable"); },
      .probe = [](const std::vector<std::string>& urls) { return urls; },
      .report_failure = [this](std::string_view what) { reported_.emplace_back(what); },
  };
  EXPECT_TRUE(run_backup_cycle(dir_, {in_flight_mutex_, in_flight_}, services).empty());
  EXPECT_THAT(reported_, ElementsAre("backup cycle failed: status unreadable"));

  // The next pass works as if nothing had happened.
  answer_backup("next", rfc3339(std::chrono::system_clock::now()));
  EXPECT_EQ(cycle({peer("next")}).size(), 1u);
}

TEST_F(BackupLimits, ATricklingDeviceEndsAtTheLimitWhileTheOthersAreBackedUp) {
  answer("slow", [](const Request&) {
    Response r = Response::json(std::string(4000, ' ') + doc("slow", "2026-01-01T00:00:00Z"));
    r.trickle = test::loopback::Trickle{.bytes = 1, .every = 50ms};  // over three minutes in all
    return r;
  });
  answer_backup("quick", rfc3339(std::chrono::system_clock::now()));

  const auto start = std::chrono::steady_clock::now();
  auto saved = cycle({peer("slow"), peer("quick")}, 1500ms);
  // Far from the three minutes the slow device's answer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_THAT(saved, ElementsAre(::testing::Field(&BackupEntry::hostname, "quick")));
  // The slow device's mark is gone with its request: the page may try it again at once.
  auto again = backup("slow", 200ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The drone stopped answering mid-backup — try again");
}

TEST_F(BackupLimits, ABackupItsOwnPruningRemovedIsAFailureAndIsAskedAgainNextPass) {
  // Five backups of this hostname from last year, then the device's clock says 1970.
  for (int day = 1; day <= 5; ++day) {
    ASSERT_TRUE(
        save_backup(dir_, doc("late", fmt::format("2025-03-0{}T10:00:00Z", day)), from("late")));
  }
  test::backups::age_files(dir_, std::chrono::hours(24 * 300));  // received when they were made
  answer_backup("late", "1970-01-01T00:00:07Z");

  auto saved = backup("late");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "The drone's backup is dated 1970-01-01T00:00:07Z, older than the 5 kept for late — "
            "it was not kept. Check the drone's clock");
  EXPECT_EQ(list_backup_entries(dir_).size(), 5u);
  EXPECT_FALSE(backup_refusals_spent(url("late")));

  // Still due: the next pass asks again, in case its clock was put right meanwhile.
  EXPECT_TRUE(cycle({peer("late")}).empty());
  EXPECT_EQ(requests_of("late"), 2u);
}

TEST_F(BackupLimits, ABackupIsKeptUnderThePeerItCameFrom) {
  const auto now = std::chrono::system_clock::now();
  answer("drone01", [&](const Request&) {
    return Response::json(doc("drone01", rfc3339(now - 1h), R"(,"wifi":"real")"));
  });
  ASSERT_TRUE(backup("drone01"));

  // A device that calls itself drone01 on the tailnet is another peer with its own five; the
  // real device's backup stays.
  std::atomic<int> served = 0;
  answer("twin", [&](const Request&) {
    return Response::json(doc("drone01", rfc3339(now - 10min + std::chrono::seconds(++served))));
  });
  const BackupSource twin{url("twin"), "drone01"};
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(backup_one_drone(dir_, {in_flight_mutex_, in_flight_}, twin));
  std::size_t real = 0, twins = 0;
  for (const auto& e : list_backup_entries(dir_)) {
    auto bytes = load_restore_backup({e.id, true}, dir_);
    ASSERT_TRUE(bytes);
    (bytes->find("real") != std::string::npos ? real : twins) += 1;
  }
  EXPECT_EQ(real, 1u);
  EXPECT_EQ(twins, kBackupsKeptPerSource);

  // The button on the page says why another device's answer was not kept.
  answer("intruder",
         [](const Request&) { return Response::json(doc("drone01", "2026-01-01T00:00:00Z")); });
  auto planted = backup("intruder");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(),
            "intruder sent a backup of drone01 — only a drone's own backups are kept");
  EXPECT_EQ(list_backup_entries(dir_).size(), 1 + kBackupsKeptPerSource);
}

constexpr std::size_t kBig = 8 * 1024 * 1024 - 64 * 1024;

// A backup of `size` bytes.
std::string big(std::string_view host, std::string created, std::size_t size = kBig) {
  const std::string head = doc(host, created, R"(,"pad":")");
  std::string text = head.substr(0, head.size() - 1);
  text.append(size - text.size() - 2, 'x');
  return text + "\"}";
}

TEST_F(BackupLimits, EachSourceKeepsAnEvenShareOfTheFolderAndOnlyThoseOverTheirsGiveWay) {
  auto listed = [this] {
    std::multiset<std::string> hosts;
    for (const auto& e : list_backup_entries(dir_)) hosts.insert(e.hostname);
    return hosts;
  };
  const auto now = std::chrono::system_clock::now();
  std::atomic<int> served = 0;
  answer("turning", [&](const Request&) {
    return Response::json(big("turning", rfc3339(now - 1h + std::chrono::seconds(++served))));
  });
  // Alone in the folder, a device keeps its five, 40 MiB.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backup("turning"));
  // Fourteen older backups put there by hand, each of its own hostname, and a file of another
  // kind larger than the whole limit, which does not count.
  fs::create_directories(dir_);
  for (int i = 1; i <= 14; ++i) {
    std::ofstream(dir_ / fmt::format("fill{}-20260101000000.json", i))
        << big(fmt::format("fill{}", i), "2026-01-01T00:00:00Z");
  }
  fs::resize_file((std::ofstream(dir_ / "notes.bin"), dir_ / "notes.bin"), 129 * 1024 * 1024);
  ASSERT_EQ(list_backup_entries(dir_).size(), 19u);

  // Fifteen sources share 128 MiB: the sixth of "turning" fits its 8.5 MiB only alone, so its
  // older ones go; none of the others is touched.
  auto sixth = backup("turning");
  ASSERT_TRUE(sixth) << sixth.error();
  EXPECT_EQ(listed().count("turning"), 1u);
  EXPECT_EQ(list_backup_entries(dir_).front().id, sixth->id);
  EXPECT_EQ(listed().size(), 15u);

  // A newcomer within its share (now 8 MiB) is saved, whatever else the folder holds.
  answer("newcomer", [&](const Request&) { return Response::json(big("newcomer", rfc3339(now))); });
  ASSERT_TRUE(backup("newcomer"));
  // With seventeen sources a share is 7.5 MiB: a larger backup is refused, a small one saved.
  answer("late", [&](const Request&) { return Response::json(big("late", rfc3339(now))); });
  auto refused = backup("late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The drone's backup of 7.9 MiB does not fit its share of the backups folder (7.5 MiB "
            "while 17 drones keep backups on this computer) — it was not saved");
  answer("small", [&](const Request&) { return Response::json(doc("small", rfc3339(now))); });
  ASSERT_TRUE(backup("small"));
  EXPECT_EQ(listed().size(), 17u);

  // One MiB more would take the folder past its limit: one of the sources over its share gives
  // its oldest; "small", within its share, keeps its backup.
  answer("mid",
         [&](const Request&) { return Response::json(big("mid", rfc3339(now), 1024 * 1024)); });
  ASSERT_TRUE(backup("mid"));
  auto after = listed();
  EXPECT_EQ(after.size(), 17u);
  EXPECT_EQ(after.count("small"), 1u);
  EXPECT_EQ(after.count("mid"), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "notes.bin"));
}

TEST(BackupDueRule, DatesFarFromNowNeitherOverflowNorStick) {
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::seconds(86'400);
  struct Case {
    std::string created;
    bool due;
  } cases[] = {
      {"1000-01-01T00:00:00Z", true},
      {"1700-06-01T12:00:00Z", true},
      {"1740-02-29T00:00:00+01:00", true},
      {rfc3339(now - day - 1s), true},
      {rfc3339(now - day + 2s), false},
      {"9999-12-31T23:59:59Z", false},  // in the future: less than a day old
      {"9999-12-31T23:59:60-23:59", false},
  };
  for (const auto& c : cases) {
    std::vector<BackupEntry> entries{{.id = "x", .hostname = "d", .created = c.created}};
    EXPECT_EQ(backup_is_due(entries, "D", now), c.due) << c.created;
  }
  EXPECT_FALSE(parse_rfc3339_time_point("1000-01-01T00:00:00Z"))
      << "beyond what the clock can hold";
  ASSERT_TRUE(parse_rfc3339_instant("1000-01-01T00:00:00Z"));
  EXPECT_EQ(parse_rfc3339_instant("1000-01-01T00:00:00Z")->seconds, -30610224000);
}

TEST(BackupFolder, KilledSavesLeaveNoTemporaryFileForEver) {
  test::files::TempDir dir("vexmora-backup-tmp");
  const fs::path old_tmp = dir / ".drone-1.json.0123456789abcdef.tmp";
  const fs::path fresh_tmp = dir / ".drone-2.json.fedcba9876543210.tmp";
  const fs::path not_ours = dir / ".notes.tmp";
  for (const auto& p : {old_tmp, fresh_tmp, not_ours}) std::ofstream(p) << "{";
  const std::time_t hour_ago = std::time(nullptr) - 3600;
  for (const auto& p : {old_tmp, not_ours}) {
    utimbuf times{hour_ago, hour_ago};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
  EXPECT_TRUE(list_backup_entries(dir.path()).empty());
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(fresh_tmp)) << "a save may be writing it now";
  EXPECT_TRUE(fs::exists(not_ours));
}

TEST(BackupFolder, ABackupThatCouldNeverBeRestoredIsRefused) {
  test::files::TempDir dir("vexmora-backup-deep");
  const std::string deep =
      fmt::format(R"({{"format":1,"hostname":"d","created":"{}","x":{}{}}})",
                  "2026-01-01T00:00:00Z", std::string(300, '['), std::string(300, ']'));
  ASSERT_TRUE(check_backup_header(deep)) << "the header alone reads";
  auto saved = save_backup(dir / "backups", deep, {"http://d", "d"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "This isn't an Vexmora backup");
  EXPECT_TRUE(list_backup_entries(dir / "backups").empty());
}

}  // namespace
}  // namespace vexmora
