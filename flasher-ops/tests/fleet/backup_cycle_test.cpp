/*
 * Runs single passes of the fleet backup and checks which devices get one. A pass takes the peers,
 * keeps those that are online, run Linux and have no recent backup, probes their URLs together,
 * and then fetches and saves a backup from the ones that answer. The fixture replaces the peer
 * list, the probe and the announcement with lambdas, and a loopback server plays the devices. The
 * mutex and URL set passed to a pass mark devices with a backup under way. The last test uses the
 * real Tailscale status reader and device probe instead.
 */
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/backup_docs.hpp"
#include "fleet/backup_internal.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora/flasher-ops/networks/device_probe.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::backups::doc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Devices behind one loopback server: "/<name>/api/backup" backs up the device <name>; "bad"
// refuses; "pair-a" and "pair-b" answer only once both asked (or, asked one after the other,
// after two minutes: well inside the request's own limit, and past any busy machine's delay).
class Fleet {
 public:
  Fleet() {
    server_.route_prefix("GET", "/", [this](const test::loopback::Request& req) {
      using test::loopback::Response;
      constexpr std::string_view kSuffix = "/api/backup";
      std::string_view path = req.path;
      // The suffix is 11 characters, so a path needs at least 13 to hold a slash and a name:
      // "/a/api/backup" is 13 long and gives "a", while "//api/backup" is 12 and is refused.
      if (!path.ends_with(kSuffix) || path.size() <= kSuffix.size() + 1)
        return Response::with_status(404);
      std::string name(path.substr(1, path.size() - 1 - kSuffix.size()));
      if (name.find('/') != std::string::npos) return Response::with_status(404);
      if (name == "bad") return Response::with_status(500);
      if (name.starts_with("pair-")) {
        std::unique_lock lock(mutex_);
        // The count is never lowered, so a fixture can serve only one round of the pair.
        ++pair_waiting_;
        changed_.notify_all();
        // Waiting releases the mutex, which lets the other device's handler come in and raise the
        // count. The predicate covers the case where that happened before this wait began.
        both_at_once_ = changed_.wait_for(lock, 2min, [this] { return pair_waiting_ >= 2; });
      }
      return Response::json(doc(name, std::chrono::system_clock::now()));
    });
  }
  // The peer's DNS name, so that "http://" and it reach this server.
  std::string dns(std::string_view name) const {
    return fmt::format("127.0.0.1:{}/{}", server_.port(), name);
  }
  bool both_at_once() {
    std::lock_guard lock(mutex_);
    return both_at_once_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pair_waiting_ = 0;
  bool both_at_once_ = false;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

class BackupCycle : public ::testing::Test {
 protected:
  test::env::ScopedEnv cloud_{kCloudApiUrlEnv, "https://cloud.vexmora.test"};

  // The display name and the URL both come from `name`, so each peer leads to its own path on the
  // one server.
  TailnetPeer peer(std::string name, std::string os = "linux", bool online = true) {
    return {.host_name = name, .dns_name = fleet_.dns(name), .os = os, .online = online};
  }

  // One pass over the given peers, every probe answering unless `answering` says otherwise.
  std::vector<std::string> cycle(std::vector<TailnetPeer> peers,
                                 std::optional<std::vector<std::string>> answering = {}) {
    // The lambdas refer to the parameters and the fixture, which is fine because the services are
    // used only during the call below.
    BackupCycleServices services{
        .peers = [&] { return peers; },
        .probe =
            [&](const std::vector<std::string>& urls) {
              probed_.push_back(urls);
              return answering ? *answering : urls;
            },
        .announce = [&] { ++announced_; },
    };
    std::vector<std::string> ids;
    // The same mutex and set go into each pass of a test, so an entry left behind would make a
    // later pass skip that device.
    for (const auto& e : run_backup_cycle(dir_, {mutex_, urls_}, services))
      ids.push_back(e.hostname);
    return ids;
  }

  test::files::TempDir tmp_{"vexmora-backup-cycle"};
  // Not made here: the first saved backup has to create it. It must stay below `tmp_`, whose path
  // it is built from.
  fs::path dir_ = tmp_ / "backups";
  Fleet fleet_;
  std::mutex mutex_;
  // URLs with a backup in progress; a pass leaves out a device found here and clears its own
  // entries when done.
  std::set<std::string> urls_;
  std::vector<std::vector<std::string>> probed_;
  int announced_ = 0;
};

TEST_F(BackupCycle, OnlyOnlineLinuxPeersAreProbed) {
  EXPECT_THAT(cycle({}), IsEmpty());
  // "linuxish" shows that the system's name is compared as a whole, not by its beginning; the next
  // pass shows that case does not matter.
  EXPECT_THAT(cycle({peer("w", "windows"), peer("l", "linuxish"), peer("off", "linux", false)}),
              IsEmpty());
  EXPECT_THAT(probed_, IsEmpty()) << "no probe without a candidate";
  EXPECT_EQ(announced_, 0);

  EXPECT_THAT(cycle({peer("a", "Linux"), peer("w", "windows"), peer("b", "LINUX")},
                    std::vector<std::string>{"http://" + fleet_.dns("b")}),
              ElementsAre("b"));
  // One probe call gets both candidates, in the order of the peers, even though only "b" then
  // answers.
  EXPECT_THAT(probed_,
              ElementsAre(ElementsAre("http://" + fleet_.dns("a"), "http://" + fleet_.dns("b"))));
  EXPECT_EQ(announced_, 1);
}

TEST_F(BackupCycle, OnlyDevicesWithoutABackupFromTheLastDay) {
  const auto now = std::chrono::system_clock::now();
  auto from = [this](std::string name) { return BackupSource{"http://" + fleet_.dns(name), name}; };
  // Each received when it was made.
  ASSERT_TRUE(save_backup(dir_, doc("old", now - 24h - 1s), from("old")));
  test::backups::age_files(dir_, 24h + 1s);
  ASSERT_TRUE(save_backup(dir_, doc("recent", now - 23h), from("recent")));
  test::backups::age_files(dir_, 23h);
  ASSERT_TRUE(save_backup(dir_, doc("Other", now - 1h), from("other")));  // case ignored
  test::backups::age_files(dir_, 1h);
  // The devices that are not due would answer if asked, so their absence comes from the age check
  // alone.
  EXPECT_THAT(cycle({peer("recent"), peer("old"), peer("other")}), ElementsAre("old"));
  EXPECT_EQ(announced_, 1);
  // The new backup makes it not due in the next pass.
  EXPECT_THAT(cycle({peer("recent"), peer("old"), peer("other")}), IsEmpty());
  EXPECT_EQ(announced_, 1);
}

TEST_F(BackupCycle, DueDevicesAreBackedUpTogetherAndFailuresStaySilent) {
  // "bad" stands between the pair to show that a refusal stops neither the others nor the pass.
  // The result follows the peers' order, whichever of the pair finishes first.
  EXPECT_THAT(cycle({peer("pair-a"), peer("bad"), peer("pair-b")}),
              ElementsAre("pair-a", "pair-b"));
  EXPECT_TRUE(fleet_.both_at_once());
  EXPECT_EQ(announced_, 1);
  // The failed device's URL has to be released too, or it would count as busy from then on.
  EXPECT_TRUE(urls_.empty());

  EXPECT_THAT(cycle({peer("bad")}), IsEmpty());
  EXPECT_EQ(announced_, 1) << "a pass without new backups announces nothing";
}

TEST_F(BackupCycle, ABusyDeviceOrAMissingFolderMakesNoBackup) {
  // Stands for a backup of this device already started elsewhere; the probe answers, yet the pass
  // must not start a second one.
  urls_.insert("http://" + fleet_.dns("busy"));
  EXPECT_THAT(cycle({peer("busy")}), IsEmpty());
  EXPECT_EQ(announced_, 0);

  bool asked = false;
  // Only `peers` is set. With no folder to save to, the pass has to end before it even asks for
  // the peers.
  BackupCycleServices services{.peers = [&] {
    asked = true;
    return std::vector<TailnetPeer>{peer("a")};
  }};
  EXPECT_THAT(
      run_backup_cycle(fail("This system has no data directory"), {mutex_, urls_}, services),
      IsEmpty());
  EXPECT_FALSE(asked);
}

// The pass with the real pieces: the Tailscale client (a stand-in first on PATH) names the peers,
// their "/healthz" decides which answer, and the one that does is backed up.
TEST(BackupCycleWithTheTailnet, TheAnsweringLinuxPeerIsBackedUp) {
  test::env::ScopedEnv cloud{kCloudApiUrlEnv, "https://cloud.vexmora.test"};
  test::loopback::LoopbackHttpServer server;
  // The blank and the line feed around "ok" must not make the probe reject the device.
  server.route("GET", "/alpha/healthz", [](const test::loopback::Request&) {
    return test::loopback::Response::text(" ok\n");
  });
  server.route("GET", "/gamma/healthz", [](const test::loopback::Request&) {
    return test::loopback::Response::with_status(503);
  });
  // "gamma" could deliver a backup as well, so only its 503 on "/healthz" keeps it out of the
  // result.
  for (std::string name : {"alpha", "gamma"})
    server.route("GET", "/" + name + "/api/backup", [name](const test::loopback::Request&) {
      return test::loopback::Response::json(doc(name, std::chrono::system_clock::now()));
    });
  int port = server.port();

  test::files::TempDir tmp("vexmora-backup-tailnet");
  fs::create_directories(tmp / "bin");
  // Doubled braces are fmt's way to write a single one. The DNS name ends in a dot, as Tailscale
  // reports it; unless the reader drops it, the URL would ask for "/alpha./healthz" and miss the
  // route.
  auto peer = [port](const char* host, const char* os, bool online) {
    return fmt::format(
        R"("{0}":{{"HostName":"{0}","DNSName":"127.0.0.1:{1}/{0}.","OS":"{2}","Online":{3},)"
        R"("TailscaleIPs":["100.64.0.1"]}})",
        host, port, os, online);
  };
  std::ofstream(tmp / "status.json")
      << R"({"BackendState":"Running","Self":{"DNSName":"me.tail.ts.net."},"Peer":{)"
      << peer("alpha", "linux", true) << "," << peer("beta", "linux", false) << ","
      << peer("gamma", "linux", true) << "," << peer("delta", "windows", true) << "}}";
  // Answers only the "status" command, with the prepared JSON; other commands fail with 1.
  std::ofstream(tmp / "bin/tailscale")
      << "#!/bin/sh\ncase \"$1\" in\nstatus) cat '" << (tmp / "status.json").string()
      << "';;\n*) exit 1;;\nesac\n";
  // Without the execute permission the search along PATH would pass this file over.
  fs::permissions(tmp / "bin/tailscale", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The old PATH is kept behind the new folder because the script itself needs `cat`.
  test::env::ScopedEnv first_on_path{"PATH", (tmp / "bin").string() + ":" + (path ? path : "")};

  std::mutex mutex;
  std::set<std::string> urls;
  int announced = 0;
  BackupCycleServices services{
      .peers = [] { return read_local_tailscale_status().peers; },
      .probe = [](const std::vector<std::string>& u) { return devices::probe_device_urls(u); },
      .announce = [&] { ++announced; },
  };
  auto saved = run_backup_cycle(tmp / "backups", {mutex, urls}, services);
  server.stop();

  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hostname, "alpha");
  EXPECT_EQ(announced, 1);
  // What the pass returns has to match what a fresh listing of the folder finds.
  EXPECT_EQ(list_backup_entries(tmp / "backups"), saved);
}

}  // namespace
}  // namespace vexmora
