#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::app {
namespace {

namespace fs = std::filesystem;
using test::page::call;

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

  auto builder = make_builder({"vexmora-flasher"});
  std::thread driver;
  std::string own, planted, stranger, listed;
  builder.setup([&](desktop::AppHandle app) -> Status {
    driver = std::thread([&, app] {
      own = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/drone01"}})", host));
      planted = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/intruder"}})", host));
      stranger = call(app, "backup_device", fmt::format(R"({{"url":"http://{}/other"}})", host));
      listed = call(app, "list_backups", "{}");
      app.exit(0);
    });
    return {};
  });
  auto built = builder.build(generate_context(std::make_shared<test::page::NoAssets>()));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->run_return(), 0);
  if (driver.joinable()) driver.join();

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

  // The other tests of this session find the backups folder as it was.
  fs::remove_all(fs::path(std::getenv("XDG_DATA_HOME")) / "com.vexmora.flasher" / "backups");
}

}  // namespace
}  // namespace vexmora::app
