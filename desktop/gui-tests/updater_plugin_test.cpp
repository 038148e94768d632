/*
 * Tests the updater plugin end to end against a loopback server, with real minisign keys and an
 * install folder in a temporary directory. One test calls the plugin's commands directly from a
 * driver thread and covers refused signatures as well as a good one; the other lets a page in a
 * window do the same through the bridge and report what it saw. In both, the order is to sign,
 * offer the artefact on the server, check, and then install under the id that the check returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vexmora/base/base64.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

namespace fs = std::filesystem;

class NoAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// The page's update flow: check, then download and install with the download's events.
class UpdatePage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    // If the check yields null, reading update.rid throws inside the try and becomes report.error.
    // The report is sent after success and failure alike, because its arrival is what ends the
    // test's loop.
    return R"HTML(<!doctype html><html><head><script>
async function run() {
  const api = window.__VEXMORA__;
  const report = { events: [] };
  try {
    const update = await api.updater.check();
    report.version = update && update.version;
    await api.updater.downloadAndInstall(update.rid, (e) => report.events.push(e));
    report.installed = true;
  } catch (e) {
    report.error = String(e);
  }
  await api.core.invoke("report", report);
}
run();
</script></head><body>update</body></html>)HTML";
  }
};

using test::files::read_text;
using test::files::write_text;

// The update server on 127.0.0.1: one manifest, one artefact.
class UpdateServer {
 public:
  // The handlers read the strings at request time, so each offer() changes what the next request
  // gets without registering the routes again.
  UpdateServer() {
    server_.route("GET", "/latest.json", [this](const test::loopback::Request&) {
      std::lock_guard lock(mu_);
      return test::loopback::Response::json(manifest_);
    });
    server_.route("GET", "/files/vexmora-flasher", [this](const test::loopback::Request&) {
      std::lock_guard lock(mu_);
      return test::loopback::Response::text(artefact_, 200, "application/octet-stream");
    });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Replaces artefact and manifest under one lock, so that a request never sees one half-written.
  void offer(const std::string& artefact, const std::string& signature) {
    std::lock_guard lock(mu_);
    artefact_ = artefact;
    // The signature file has several lines; as Base64 it fits into the JSON string without
    // escaping.
    manifest_ = R"({"version":"0.4.0","notes":"Faster writes","pub_date":"2026-12-01T10:00:00Z",)"
                R"("platforms":{"linux-x86_64":{"url":")" +
                url("/files/vexmora-flasher") + R"(","signature":")" + base64_encode(signature) +
                R"("}}})";
  }

 private:
  std::mutex mu_;
  std::string manifest_, artefact_;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

// Gives each test fresh keys, a fake installed executable and a server. The "release" public key
// is the one the application is configured with; "other" is an equally valid pair that it does not
// know.
class UpdaterPlugin : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-updater-plugin");
    fs::create_directories(dir_ / "install");
    for (const char* name : {"release", "other"}) {
      // -W makes keys without a password, so that neither this nor the later signing stops at a
      // prompt.
      std::string cmd = "minisign -G -W -f -p " + (dir_ / name).string() + ".pub -s " +
                        (dir_ / name).string() + ".key >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string tail(200'000, '\0');
    fill_random({reinterpret_cast<unsigned char*>(tail.data()), tail.size()});
    // The script head is 21 bytes, so the artefact has 200,021. Zero bytes in the random tail
    // survive because it is appended as a std::string, not as a C string.
    artefact_ = "#!/bin/sh\necho 0.4.0\n" + tail;
    // Passed to the plugin as its executable, so an install replaces this file and not the running
    // test binary.
    exe_ = dir_ / "install" / "vexmora-flasher";
    write_text(exe_, old_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // As a release signs: the trusted comment names the release's version and platform.
  std::string sign(const std::string& content, const char* key) {
    write_text(dir_ / "artefact", content);
    std::string cmd = "minisign -S -t 'vexmora-flasher 0.4.0 linux-x86_64' -s " +
                      (dir_ / key).string() + ".key -m " + (dir_ / "artefact").string() + " -x " +
                      (dir_ / "artefact.minisig").string() + " >/dev/null";
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(dir_ / "artefact.minisig");
  }

  // Runs the steps against an application holding only the updater plugin.
  void with_updater(std::function<void(AppHandle, Plugin&)> steps) {
    Context context;
    context.config.identifier = "com.vexmora.flasher.updater-test";
    context.config.updater.endpoints = {server_.url("/latest.json")};
    context.config.updater.pubkey = base64_encode(read_text(dir_ / "release.pub"));
    context.package.version = *SemVer::parse("0.3.10");
    context.assets = std::make_shared<NoAssets>();
    // The builder receives a copy. This one stays here so that the steps can call its command
    // function directly, and both copies share the same state pointer.
    auto plugin = plugins::updater({.executable = exe_});
    std::thread driver;
    auto built = Builder()
                     .plugin(plugin)
                     .setup([&](AppHandle app) -> Status {
                       // The steps need a thread of their own: call() blocks until the main thread
                       // has run its function, which would never happen if the steps occupied that
                       // thread. app is captured by value because the hook's parameter is gone
                       // once setup returns.
                       driver = std::thread([&, app] {
                         steps(app, plugin);
                         // Reached even when an ASSERT fails in the steps, as that only returns
                         // from their lambda; the loop therefore still ends.
                         app.exit(0);
                       });
                       return {};
                     })
                     .build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->run_return(), 0);
    driver.join();
  }

  // One call of a plugin command, made on the main thread as the page's would be.
  static std::string call(AppHandle app, Plugin& plugin, std::string command, std::string payload) {
    // Shared, because std::function needs a copyable callable and a promise is not one. It also
    // keeps the promise alive for an answer that arrives after the wait below has given up.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    app.run_on_main([&, app, answer, command, payload] {
      Request request{.command = "plugin:updater|" + command,
                      .payload = {.data = payload},
                      .responder = Responder([answer](std::string r) { answer->set_value(r); })};
      // The plugin gets the bare command, such as "check", while the request keeps the full name.
      // A false return becomes the reply 0"not found".
      if (!plugin.command(app, command, request)) request.responder.reject("not found");
    });
    // Real replies start with "1" or "0", so "none" matches no expectation and a lost answer shows
    // up as a failure.
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return "none";
    return future.get();
  }

  // Lists everything in the folder, so a leftover download or backup file would show up as an
  // extra name.
  std::vector<std::string> install_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "install"))
      names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_, exe_;
  std::string artefact_, old_ = "#!/bin/sh\necho 0.3.10\n";
  UpdateServer server_;
};

TEST_F(UpdaterPlugin, SignedUpdateInstallsAndRefusedOnesReplaceNothing) {
  with_updater([&](AppHandle app, Plugin& plugin) {
    // Signed with another key, then a signature of other bytes: refused, nothing replaced.
    std::string other_key = sign(artefact_, "other");
    std::string other_bytes = sign("something else", "release");
    // The plugin is expected to number its offers from 1 and not to reuse a refused one: the two
    // refused rounds take 1 and 2, and the good update gets 3.
    int rid = 1;
    for (const auto& signature : {other_key, other_bytes}) {
      server_.offer(artefact_, signature);
      auto offered = call(app, plugin, "check", "{}");
      // The check itself succeeds even with a bad signature; the refusal is expected only from
      // download_and_install.
      EXPECT_TRUE(offered.starts_with("1{\"rid\":" + std::to_string(rid) +
                                      R"(,"currentVersion":"0.3.10","version":"0.4.0")"))
          << offered;
      auto installed =
          call(app, plugin, "download_and_install", "{\"rid\":" + std::to_string(rid) + "}");
      EXPECT_TRUE(installed.starts_with("0")) << installed;
      EXPECT_EQ(read_text(exe_), old_);
      EXPECT_EQ(install_folder(), std::vector<std::string>{"vexmora-flasher"});
      ++rid;
    }

    server_.offer(artefact_, sign(artefact_, "release"));
    auto offered = call(app, plugin, "check", "{}");
    ASSERT_TRUE(offered.starts_with("1{\"rid\":3,")) << offered;
    EXPECT_EQ(call(app, plugin, "download_and_install", R"({"rid":3})"), "1null");
    EXPECT_EQ(read_text(exe_), artefact_);
    EXPECT_EQ(install_folder(), std::vector<std::string>{"vexmora-flasher"});

    // An id that no check handed out is rejected with a message, even though an update was just
    // installed.
    EXPECT_EQ(call(app, plugin, "download_and_install", R"({"rid":99})"),
              "0" + json_quote("No update was offered under this id; check for updates again"));
  });
}

// Runs the flow from a real page, which adds the injected scripts, the permissions and the event
// channel to what is tested.
TEST_F(UpdaterPlugin, ThePageChecksInstallsAndHearsTheDownload) {
  server_.offer(artefact_, sign(artefact_, "release"));
  Context context;
  context.config.identifier = "com.vexmora.flasher.updater-test";
  context.config.windows.push_back(
      WindowConfig{.label = "main", .url = "index.html", .title = "Update", .width = 300});
  context.config.updater.endpoints = {server_.url("/latest.json")};
  context.config.updater.pubkey = base64_encode(read_text(dir_ / "release.pub"));
  context.package.version = *SemVer::parse("0.3.10");
  context.assets = std::make_shared<UpdatePage>();
  context.page_scripts = plugins::global_page_scripts();
  for (const char* command : {"plugin:event|listen", "plugin:event|unlisten",
                              "plugin:updater|check", "plugin:updater|download_and_install"})
    context.permissions.allowed[command].push_back(GrantEntry{.windows = {"main"}});

  std::string report;
  auto built = Builder()
                   .plugin(plugins::updater({.executable = exe_}))
                   .invoke_handler([&](AppHandle app, Request& request) {
                     if (request.command != "report") return false;
                     report = request.payload.data;
                     request.responder.resolve("null");
                     // Neither the watchdog (99) nor a closing window (0) gives 5, so this status
                     // proves that the page's report arrived.
                     app.exit(5);
                     return true;
                   })
                   .build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  ASSERT_EQ(built->run_return(), 5) << "the page did not finish";

  auto r = nlohmann::json::parse(report);
  EXPECT_EQ(r["version"], "0.4.0") << report;
  EXPECT_EQ(r["installed"], true) << report;
  const auto& events = r["events"];
  ASSERT_GE(events.size(), 2u) << report;
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                             std::to_string(artefact_.size()) + "}}"));
  // chunkLength counts the bytes of one chunk, not the running total: chunks of 150,000 and 50,021
  // would add up to the artefact's 200,021. Everything after "Started" must be "Progress".
  std::uint64_t received = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, artefact_.size());
  EXPECT_EQ(read_text(exe_), artefact_);
}

}  // namespace
}  // namespace vexmora::desktop
