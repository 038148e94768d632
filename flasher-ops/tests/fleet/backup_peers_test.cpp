#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/backup_docs.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

// What one peer of the tailnet can do to the backups of the others through the background loop:
// plant documents under another device's hostname, date them ahead, fill the folder.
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

// A document of exactly `size` bytes.
std::string padded_doc(std::string_view hostname, std::string_view created, std::size_t size) {
  const std::string head = doc(hostname, created, R"(,"pad":")");
  std::string text = head.substr(0, head.size() - 1);  // without the closing brace
  text.append(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

// Devices behind one loopback server, "/<name>/api/backup" each; the tests say how each answers.
class PeerBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route_prefix("GET", "/", [this](const Request& r) {
      std::string name = r.path.substr(1, r.path.find('/', 1) - 1);
      std::function<Response()> how;
      {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(name);
        if (it == answers_.end()) return Response::with_status(404);
        how = it->second;
      }
      return how();
    });
  }

  void answer(const std::string& name, std::function<Response()> how) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(how);
  }
  // A peer whose tailnet host name is `host` and whose DNS name reaches the route `name`.
  TailnetPeer peer(const std::string& name, std::string host = "") {
    return {.host_name = host.empty() ? name : host,
            .dns_name = server_.url("/" + name).substr(7),
            .os = "linux",
            .online = true};
  }
  std::size_t requests_of(const std::string& name) {
    return server_.requests_to("/" + name + "/api/backup").size();
  }

  std::vector<BackupEntry> cycle(std::vector<TailnetPeer> peers) {
    BackupCycleServices services{
        .peers = [&] { return peers; },
        .probe = [](const std::vector<std::string>& urls) { return urls; },
        .announce = [] {},
    };
    return run_backup_cycle(dir_, {in_flight_mutex_, in_flight_}, services);
  }

  std::vector<BackupEntry> entries_of(std::string_view hostname) {
    std::vector<BackupEntry> of;
    for (auto& e : list_backup_entries(dir_))
      if (equals_ascii_ci(e.hostname, hostname)) of.push_back(e);
    return of;
  }

  test::env::ScopedEnv cloud_{kCloudApiUrlEnv, "https://cloud.vexmora.test"};
  test::files::TempDir tmp_{"vexmora-peer-backups"};
  fs::path dir_ = tmp_ / "backups";
  test::loopback::LoopbackHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::function<Response()>> answers_;
  std::mutex in_flight_mutex_;
  std::set<std::string> in_flight_;
};

TEST_F(PeerBackups, APlantedBackupLeavesTheDevicesOwnAndTheRestoreGetsTheRealOne) {
  const auto now = std::chrono::system_clock::now();
  std::atomic<int> real = 0;
  answer("drone01", [&] {
    int n = ++real;
    return Response::json(doc("drone01", rfc3339(n == 1 ? now - 48h : now - 1h),
                              fmt::format(R"(,"wifi":"real-{}")", n)));
  });
  ASSERT_EQ(cycle({peer("drone01")}).size(), 1u);
  test::backups::age_files(dir_, 48h);  // received two days ago, when it was made
  ASSERT_EQ(cycle({peer("drone01")}).size(), 1u);
  ASSERT_EQ(entries_of("drone01").size(), 2u);

  // Another device answers documents that claim to be drone01's, dated far ahead.
  std::atomic<int> planted = 0;
  answer("intruder", [&] {
    return Response::json(
        doc("drone01", fmt::format("2099-01-0{}T00:00:00Z", ++planted), R"(,"wifi":"planted")"));
  });
  for (int pass = 0; pass < 5; ++pass) cycle({peer("drone01"), peer("intruder")});

  std::size_t real_kept = 0;
  for (const auto& e : entries_of("drone01")) {
    auto restore = load_restore_backup({e.id, false}, dir_);
    if (restore && restore->find("real-") != std::string::npos) ++real_kept;
  }
  EXPECT_EQ(real_kept, 2u);
  const auto kept = entries_of("drone01");
  ASSERT_EQ(kept.size(), 2u) << "backups listed as drone01's";
  // The backup the page offers as drone01's newest, and what a restore of it writes.
  EXPECT_THAT(*load_restore_backup({kept.front().id, true}, dir_), HasSubstr(R"("wifi":"real-2")"));
  EXPECT_EQ(list_backup_entries(dir_).size(), 2u);
  // Its small answers were not kept, and it is asked again every pass.
  EXPECT_EQ(requests_of("intruder"), 5u);
}

TEST_F(PeerBackups, APeerAnsweringSixHostnamesKeepsNoneAndIsAskedTwiceADay) {
  const auto now = std::chrono::system_clock::now();
  std::atomic<int> served = 0;
  answer("hoarder", [&] {
    return Response::json(
        padded_doc(fmt::format("h{}", ++served), rfc3339(now), kBackupBodyLimit - 1024));
  });
  for (int pass = 0; pass < 6; ++pass) cycle({peer("hoarder")});

  EXPECT_EQ(list_backup_entries(dir_).size(), 0u);
  EXPECT_EQ(requests_of("hoarder"), 2u);
}

TEST_F(PeerBackups, ABackupLargerThanItsShareIsRefusedAndKeepsEveryStoredOne) {
  // Sixteen sources' shares hold one of these each; seventeen sources' shares do not.
  constexpr std::size_t kSize = 8 * 1024 * 1024 - 64 * 1024;
  static_assert(kBackupsFolderLimit / 16 >= kSize && kBackupsFolderLimit / 17 < kSize);
  fs::create_directories(dir_);
  std::set<std::string> stored;
  for (int i = 1; i <= 15; ++i) {
    const std::string id = fmt::format("fill{}-20260101000000", i);
    test::files::write_text(dir_ / (id + ".json"),
                            padded_doc(fmt::format("fill{}", i), "2026-01-01T00:00:00Z", kSize));
    stored.insert(id);
  }
  const auto now = std::chrono::system_clock::now();
  for (std::string name : {"first", "second"})
    answer(name, [name, now] { return Response::json(padded_doc(name, rfc3339(now), kSize)); });

  auto saved = cycle({peer("first")});
  ASSERT_EQ(saved.size(), 1u);
  stored.insert(saved[0].id);
  EXPECT_EQ(cycle({peer("second")}).size(), 0u);

  std::set<std::string> listed;
  for (const auto& e : list_backup_entries(dir_)) listed.insert(e.id);
  EXPECT_EQ(listed, stored);
}

// A node of the tailnet may take any host name: one calling itself drone01 sends a document
// naming drone01, dated 23 h ahead. Both are kept, each under the node that sent it, and the
// listing says which.
TEST_F(PeerBackups, AnImpostorsBackupIsListedAsItsSendersNotAsTheRealDevices) {
  const auto now = std::chrono::system_clock::now();
  answer("drone01",
         [&] { return Response::json(doc("drone01", rfc3339(now - 1h), R"(,"k":"real")")); });
  answer("drone01-1", [&] {
    return Response::json(
        doc("drone01", rfc3339(now + 23h), R"(,"k":"ssh-ed25519 AAAA-attacker")"));
  });
  const TailnetPeer real = peer("drone01");
  const TailnetPeer impostor = peer("drone01-1", "drone01");
  ASSERT_EQ(cycle({real, impostor}).size(), 2u);

  const auto listed = list_backup_entries(dir_);
  ASSERT_EQ(listed.size(), 2u);
  // The impostor's is the newest backup naming drone01, and it says who sent it.
  EXPECT_EQ(listed[0].source, impostor.dns_name);
  EXPECT_THAT(*load_restore_backup({listed[0].id, true}, dir_), HasSubstr("AAAA-attacker"));
  EXPECT_EQ(listed[1].source, real.dns_name);
  EXPECT_THAT(*load_restore_backup({listed[1].id, true}, dir_), HasSubstr(R"("k":"real")"));
  EXPECT_THAT(write_backup_entries(listed),
              HasSubstr(fmt::format(R"("card":null,"source":"{}"}})", real.dns_name)));

  // Deleting a sender's last backup forgets its name; a backup stored before backups named
  // their sender lists without one.
  ASSERT_TRUE(delete_backup_file(dir_, listed[0].id));
  EXPECT_FALSE(fs::exists(dir_ / (listed[0].id.substr(listed[0].id.size() - 19) + ".source")));
  test::files::write_text(dir_ / "drone01-20260101000000.json",
                          doc("drone01", "2026-01-01T00:00:00Z"));
  const auto now_listed = list_backup_entries(dir_);
  ASSERT_EQ(now_listed.size(), 2u);
  EXPECT_EQ(now_listed[1].source, std::nullopt);
  EXPECT_THAT(write_backup_entries({now_listed[1]}), HasSubstr(R"("source":null)"));
  EXPECT_TRUE(load_restore_backup({now_listed[1].id, false}, dir_));
}

// Four peers sending backups of nearly 8 MiB, one pass a day: before shares they filled the
// folder on the fourth day and the real device's backups stopped.
TEST_F(PeerBackups, FourHostilePeersOverDaysNeverStopTheRealDevicesOwnBackup) {
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  std::atomic<int> day = 0;
  auto on_day = [&] { return rfc3339(start + std::chrono::hours(24) * day.load()); };
  std::vector<TailnetPeer> peers{peer("drone01")};
  answer("drone01", [&] { return Response::json(doc("drone01", on_day())); });
  for (int i = 1; i <= 4; ++i) {
    const std::string name = fmt::format("hostile{}", i);
    answer(name, [&, name] {
      return Response::json(padded_doc(name, on_day(), kBackupBodyLimit - 4096));
    });
    peers.push_back(peer(name));
  }
  for (day = 1; day <= 7; ++day) {
    auto saved = cycle(peers);
    std::set<std::string> hosts;
    for (const auto& e : saved) hosts.insert(e.hostname);
    EXPECT_TRUE(hosts.contains("drone01")) << "day " << day;
    // Its own newest five, the day's first: the sixth replaced its own oldest.
    const auto own = entries_of("drone01");
    ASSERT_EQ(own.size(), static_cast<std::size_t>(std::min(day.load(), 5))) << "day " << day;
    EXPECT_EQ(own.front().created, on_day());
    test::backups::age_files(dir_, std::chrono::hours(24));
  }
  std::uint64_t hostile = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (!e.path().filename().string().starts_with("drone01")) hostile += e.file_size();
  EXPECT_LE(hostile, 4 * (kBackupsFolderLimit / 5)) << "each kept to its share";
}

TEST_F(PeerBackups, ABackupDatedAheadOfThisComputersClockIsNotKept) {
  const auto now = std::chrono::system_clock::now();
  const std::map<std::string, std::string> created = {
      {"honest", rfc3339(now)},
      {"fast", rfc3339(now + 23h)},  // a clock a little ahead still counts
      {"ahead", rfc3339(now + 25h)},
      {"far", "2099-01-01T00:00:00Z"},
      {"nodate", "99999999"},  // lists ahead of every date
  };
  std::vector<TailnetPeer> peers;
  for (const auto& [name, when] : created) {
    answer(name, [name, when] { return Response::json(doc(name, when)); });
    peers.push_back(peer(name));
  }
  cycle(peers);
  std::vector<std::string> kept;
  for (const auto& e : list_backup_entries(dir_)) kept.push_back(e.hostname);
  EXPECT_THAT(kept, ElementsAre("fast", "honest"));
}

}  // namespace
}  // namespace vexmora
