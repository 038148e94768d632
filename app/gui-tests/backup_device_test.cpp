#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "harness.hpp"
#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/base/rfc3339.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::app {
namespace {

namespace fs = std::filesystem;
using test::gui::with_application;
using test::page::call;

// A stand-in `tailscale` first on PATH whose status names these peers (host name, route on the
// loopback server); each peer's DNS name reaches its route.
class StandInTailnet {
 public:
  StandInTailnet(std::string_view name, std::string host,
                 const std::vector<std::pair<std::string, std::string>>& peers)
      : tmp_(std::string(name)), host_(std::move(host)) {
    fs::create_directories(tmp_ / "bin");
    std::string listed;
    for (const auto& [host_name, route] : peers) {
      if (!listed.empty()) listed += ",";
      listed += fmt::format(R"("{0}":{{"HostName":"{1}","DNSName":"{2}/{0}.","OS":"linux",)"
                            R"("Online":true,"TailscaleIPs":["100.64.0.1"]}})",
                            route, host_name, host_);
    }
    std::ofstream(tmp_ / "status.json")
        << R"({"BackendState":"Running","Self":{"DNSName":"me.tail.ts.net."},"Peer":{)" << listed
        << "}}";
    std::ofstream(tmp_ / "bin/tailscale")
        << "#!/bin/sh\ncase \"$1\" in\nstatus) cat '" << (tmp_ / "status.json").string()
        << "';;\n*) exit 1;;\nesac\n";
    fs::permissions(tmp_ / "bin/tailscale", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    first_on_path_.emplace("PATH", (tmp_ / "bin").string() + ":" + (path ? path : ""));
  }
  // The device URL of a route, as the page names it.
  std::string url(std::string_view route) const {
    return fmt::format("http://{}/{}", host_, route);
  }

 private:
  test::files::TempDir tmp_;
  std::string host_;
  std::optional<test::env::ScopedEnv> first_on_path_;
};

// The other tests of this session find the backups folder as it was.
void forget_backups() {
  fs::remove_all(fs::path(std::getenv("XDG_DATA_HOME")) / "com.vexmora.flasher" / "backups");
}

// The page's "Back up settings" for a device of the tailnet (a stand-in `tailscale` first on
// PATH names the peers): the device's own backup is kept, and a peer that answers with another
// device's document is told so and leaves nothing.
TEST(BackupDeviceThroughTheApplication, OnlyAPeersOwnBackupIsKept) {
  test::loopback::LoopbackHttpServer server;
  server.route("GET", "/drone01/api/backup", [](const test::loopback::Request&) {
    return test::loopback::Response::json(
        R"({"format":1,"hostname":"drone01","created":"2026-11-01T10:00:00Z","wifi":"real"})");
  });
  server.route("GET", "/intruder/api/backup", [](const test::loopback::Request&) {
    return test::loopback::Response::json(
        R"({"format":1,"hostname":"drone01","created":"2026-11-02T10:00:00Z","wifi":"planted"})");
  });
  const std::string host = fmt::format("127.0.0.1:{}", server.port());

  test::files::TempDir tmp("vexmora-backup-device");
  fs::create_directories(tmp / "bin");
  auto peer = [&host](const char* name) {
    return fmt::format(R"("{0}":{{"HostName":"{0}","DNSName":"{1}/{0}.","OS":"linux",)"
                       R"("Online":true,"TailscaleIPs":["100.64.0.1"]}})",
                       name, host);
  };
  std::ofstream(tmp / "status.json")
      << R"({"BackendState":"Running","Self":{"DNSName":"me.tail.ts.net."},"Peer":{)"
      << peer("drone01") << "," << peer("intruder") << "}}";
  std::ofstream(tmp / "bin/tailscale")
      << "#!/bin/sh\ncase \"$1\" in\nstatus) cat '" << (tmp / "status.json").string()
      << "';;\n*) exit 1;;\nesac\n";
  fs::permissions(tmp / "bin/tailscale", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::env::ScopedEnv first_on_path{"PATH", (tmp / "bin").string() + ":" + (path ? path : "")};

  std::string own, planted, stranger, listed;
  with_application([&](desktop::AppHandle app) {
    own = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/drone01"}})", host));
    planted = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/intruder"}})", host));
    stranger = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/other"}})", host));
    listed = call(app, "list_backups", "{}");
  });

  EXPECT_TRUE(own.starts_with(R"(1{"id":"drone01-20261101100000-src)")) << own;
  EXPECT_EQ(planted,
            "0" + desktop::json_quote(
                      "intruder sent a backup of drone01 — only a drone's own backups are kept"));
  EXPECT_EQ(stranger, "0" + desktop::json_quote(fmt::format(
                                "Couldn't reach http://{}/other — check the drone is powered on "
                                "and on your tailnet",
                                host)));
  EXPECT_EQ(listed, "1[" + own.substr(1) + "]");
  EXPECT_EQ(server.requests_to("/intruder/api/backup").size(), 1u);
  EXPECT_TRUE(server.requests_to("/other/api/backup").empty());

  forget_backups();
}

// A node that calls itself drone01 answers with a document naming drone01, dated 23 h ahead:
// both backups are kept, and the listing says which node sent each.
TEST(BackupDeviceThroughTheApplication, EachBackupIsListedWithTheNodeThatSentIt) {
  test::loopback::LoopbackHttpServer server;
  const auto ahead = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                              std::chrono::hours(23));
  server.route("GET", "/drone01/api/backup", [](const test::loopback::Request&) {
    return test::loopback::Response::json(
        R"({"format":1,"hostname":"drone01","created":"2026-11-01T10:00:00Z","wifi":"real"})");
  });
  server.route("GET", "/drone01-1/api/backup", [ahead](const test::loopback::Request&) {
    return test::loopback::Response::json(
        fmt::format(R"({{"format":1,"hostname":"drone01","created":"{}",)"
                    R"("sshAuthorizedKeys":["ssh-ed25519 AAAA-attacker"]}})",
                    format_rfc3339_utc(ahead)));
  });
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  StandInTailnet tailnet("vexmora-backup-impostor", host,
                         {{"drone01", "drone01"}, {"drone01", "drone01-1"}});

  std::string real, impostor, listed;
  with_application([&](desktop::AppHandle app) {
    real = call(app, "backup_device", fmt::format(R"({{"url":"{}"}})", tailnet.url("drone01")));
    impostor =
        call(app, "backup_device", fmt::format(R"({{"url":"{}"}})", tailnet.url("drone01-1")));
    listed = call(app, "list_backups", "{}");
  });

  const std::string real_source = fmt::format(R"("source":"{}/drone01"}})", host);
  const std::string impostor_source = fmt::format(R"("source":"{}/drone01-1"}})", host);
  EXPECT_TRUE(real.ends_with(real_source)) << real;
  EXPECT_TRUE(impostor.ends_with(impostor_source)) << impostor;
  // Newest first: the impostor's, under its own sender.
  EXPECT_EQ(listed, "1[" + impostor.substr(1) + "," + real.substr(1) + "]");
  forget_backups();
}

// The loop's first pass runs at once: a device whose answer is refused is recorded in the event
// log and listed as not being saved, with the reason, until a backup of it succeeds.
TEST(BackgroundBackupsThroughTheApplication, ARefusalIsRecordedAndListedUntilABackupSucceeds) {
  test::loopback::LoopbackHttpServer server;
  std::atomic<bool> clock_right = false;
  server.route("GET", "/drone01/healthz",
               [](const test::loopback::Request&) { return test::loopback::Response::text("ok"); });
  server.route("GET", "/drone01/api/backup", [&](const test::loopback::Request&) {
    return test::loopback::Response::json(
        fmt::format(R"({{"format":1,"hostname":"drone01","created":"{}"}})",
                    clock_right ? "2026-01-01T10:00:00Z" : "2999-01-01T10:00:00Z"));
  });
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  StandInTailnet tailnet("vexmora-backup-refused", host, {{"drone01", "drone01"}});
  auto log = events_log_path();
  ASSERT_TRUE(log) << log.error();
  std::error_code ec;
  const auto logged_before = fs::exists(*log) ? fs::file_size(*log, ec) : 0;
  const std::string reason =
      "The drone's backup is dated 2999-01-01T10:00:00Z, more than a day ahead of this "
      "computer's clock — it was not saved. Check the date on the drone and on this computer";

  std::string problems, saved, after;
  std::vector<std::string> lines;
  with_application(
      [&](desktop::AppHandle app) {
        // However long a busy machine takes the first pass.
        for (int i = 0; i < 1200 && problems.find("drone01") == std::string::npos; ++i) {
          problems = call(app, "list_backup_problems", "{}");
          if (problems.find("drone01") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        clock_right = true;
        saved =
            call(app, "backup_device", fmt::format(R"({{"url":"{}"}})", tailnet.url("drone01")));
        after = call(app, "list_backup_problems", "{}");
      },
      [&](desktop::AppHandle app) -> Status { return setup_app(app); });

  EXPECT_EQ(problems,
            fmt::format(R"(1[{{"source":"{}/drone01","hostname":"drone01","reason":{}}}])", host,
                        desktop::json_quote(reason)));
  std::ifstream in(*log);
  std::size_t recorded = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(R"("event":"backup_failed")") != std::string::npos &&
        line.find(desktop::json_quote(reason)) != std::string::npos)
      ++recorded;
  EXPECT_EQ(recorded, 1u);
  // The other tests of this session find the event log as it was.
  fs::resize_file(*log, logged_before, ec);
  EXPECT_TRUE(saved.starts_with(R"(1{"id":"drone01-20260101100000-src)")) << saved;
  EXPECT_EQ(after, "1[]");
  forget_backups();
}

}  // namespace
}  // namespace vexmora::app
