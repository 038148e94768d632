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
        .announce = [] {},
        .report_failure = [this](std::string_view what) { reported_.emplace_back(what); },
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
};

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

TEST_F(BackupLimits, ABackupItsOwnPruningRemovedIsAFailureAndIsNotFetchedEveryPass) {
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
  EXPECT_TRUE(backup_recently_discarded(url("late")));

  // Due by the stored backups, but fetched and discarded moments ago: the pass leaves it.
  EXPECT_TRUE(cycle({peer("late")}).empty());
  EXPECT_EQ(requests_of("late"), 1u);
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

TEST_F(BackupLimits, AtTheFolderLimitADeviceStillTurnsItsOwnFiveOverAndANewOneIsRefused) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 - 64 * 1024;  // sixteen fill the folder
  auto big = [](std::string_view host, std::string created) {
    const std::string head = doc(host, created, R"(,"pad":")");
    std::string text = head.substr(0, head.size() - 1);
    text.append(kSize - text.size() - 2, 'x');
    return text + "\"}";
  };
  const auto now = std::chrono::system_clock::now();
  std::atomic<int> served = 0;
  answer("turning", [&](const Request&) {
    return Response::json(big("turning", rfc3339(now - 1h + std::chrono::seconds(++served))));
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backup("turning"));
  fs::create_directories(dir_);
  for (int i = 1; i <= 11; ++i) {
    std::ofstream(dir_ / fmt::format("fill{}-20260101000000.json", i))
        << big(fmt::format("fill{}", i), "2026-01-01T00:00:00Z");
  }
  ASSERT_EQ(list_backup_entries(dir_).size(), 16u);

  // Its sixth takes the place of its own oldest.
  auto sixth = backup("turning");
  ASSERT_TRUE(sixth) << sixth.error();
  answer("newcomer", [&](const Request&) { return Response::json(big("newcomer", rfc3339(now))); });
  auto refused = backup("newcomer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The backups folder is full: it holds at most 128 MiB — delete backups you no longer "
            "need. This backup was not saved");
  auto entries = list_backup_entries(dir_);
  EXPECT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.front().id, sixth->id);

  // A small backup still fits in what is left.
  answer("small", [&](const Request&) { return Response::json(doc("small", rfc3339(now))); });
  EXPECT_TRUE(backup("small"));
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
