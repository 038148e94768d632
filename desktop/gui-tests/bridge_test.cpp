/*
 * Runs whole applications on a GLib main loop and checks what passes between a web page and the
 * backend. A test serves its page from memory, grants the plugin commands the page may call, and
 * installs a handler for the page's other commands. The page gathers its results and sends them in
 * a last call, "report"; the handler stores that text, and exit(7) then ends run_return so that
 * the expectations can run. Handler and pollers share the test's locals by reference, so these
 * must outlive the run.
 */
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

// A GLib source that calls the std::function it was given, once.
gboolean run_once(gpointer f) {
  (*static_cast<std::function<void()>*>(f))();
  // The source goes after one call, so a function that wants another turn adds a new source
  // itself, as both `poll` functions do. The pointer is only borrowed: the function must still
  // exist when the source fires.
  return G_SOURCE_REMOVE;
}

// Serves pages from a map filled before the run. Keys are decoded paths with a leading slash: the
// page fetches "/dir%20one/file.txt" and the key is "/dir one/file.txt".
class MemoryAssets final : public AssetProvider {
 public:
  // std::less<> lets find take the string_view as it is, without building a std::string.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// The page makes its calls, collects the events and reports everything in one last call.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><title>bridge</title><script>
const ipc = window.__VEXMORA_IPC__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
async function run() {
  const report = {};
  report.echo = await settle(ipc.invoke("echo", { zeta: 1, alpha: [2, "x"], mid: { b: 1, a: 2 } }));
  report.later = await settle(ipc.invoke("fail_later", {}));
  // Answers that come after the page has been idle past a second, in the reverse order of
  // the calls: each reaches its own call.
  report.idle = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((i) =>
    settle(ipc.invoke("answer_after_idle", { i: i }))));
  report.unknown = await settle(ipc.invoke("nope", {}));
  report.refused = await settle(ipc.invoke("plugin:window|close", {}));
  report.version = await settle(ipc.invoke("plugin:app|version"));
  report.bytes = await settle(ipc.invoke("bytes", new Uint8Array([0, 1, 255])));
  report.asset = await fetch("/dir%20one/file.txt").then((r) => r.text());
  report.fallback = await fetch("/no/such/photo.webp").then((r) => r.headers.get("content-type"));
  const ticks = [];
  await new Promise(async (resolve) => {
    await ipc.listen("tick", (e) => { ticks.push(e.payload.n); if (ticks.length === 50) resolve(); });
    await ipc.invoke("start_ticks", {});
  });
  report.ticks = ticks;
  // Leaving the page's origin is refused; the address goes to the default browser instead.
  const link = document.createElement("a");
  link.href = "https://example.invalid/elsewhere";
  document.body.appendChild(link);
  link.click();
  window.open("https://example.invalid/popup");
  await new Promise((r) => setTimeout(r, 500));
  report.location = location.href;
  await ipc.invoke("report", report);
}
run();
</script></head><body>bridge</body></html>)HTML";

// With no bridge this page cannot report by a call, so it joins its three findings with commas in
// its title, which the backend can read.
constexpr const char* kDevicePage = R"HTML(<!doctype html><html><head><script>
document.title = [typeof window.__VEXMORA_IPC__, typeof window.__VEXMORA__,
  String(!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vexmora))].join(",");
</script></head><body>device</body></html>)HTML";

TEST(Bridge, CallsAnswersAndEventsCrossThePageBoundary) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->files["/index.html"] = kPage;
  assets->files["/dir one/file.txt"] = "found by its decoded name";
  assets->files["/device.html"] = kDevicePage;

  Context context;
  context.config.product_name = "Bridge test";
  context.config.identifier = "com.vexmora.flasher.bridge-test";
  context.config.windows.push_back(WindowConfig{
      .label = "main", .url = "index.html", .title = "Bridge test", .width = 400, .height = 300});
  context.package.version = *SemVer::parse("1.2.3");
  context.assets = assets;
  context.page_scripts = plugins::global_page_scripts();
  // Grants name the window by its label. "plugin:window|close" gets none, so the page's call to it
  // has to be refused, while the commands of the handler below work without a grant.
  context.permissions.allowed["plugin:event|listen"].push_back(GrantEntry{.windows = {"main"}});
  context.permissions.allowed["plugin:app|version"].push_back(GrantEntry{.windows = {"main"}});

  std::string report;
  std::string device_title;
  std::vector<std::thread::id> handler_threads;
  std::thread::id main_thread = std::this_thread::get_id();
  std::function<void()> poll;

  auto invoke = [&](AppHandle app, Request& request) -> bool {
    handler_threads.push_back(std::this_thread::get_id());
    if (request.command == "echo") {
      // Passed back as raw text; parsing and writing it again could change the member order that
      // is checked after the run.
      request.responder.resolve(request.payload.data);
      return true;
    }
    if (request.command == "bytes") {
      // A byte payload arrives as base64 text and only needs quotes to be a JSON answer: 0, 1, 255
      // comes back as "AAH/". The answer false would show that the bytes came as ordinary JSON.
      request.responder.resolve(request.payload.is_bytes ? json_quote(request.payload.data)
                                                         : "false");
      return true;
    }
    if (request.command == "fail_later") {
      // The responder moves into the task, so the answer is given after the handler has returned;
      // `mutable` is needed because a captured object is otherwise const.
      app.spawn([responder = std::move(request.responder)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        responder.reject("It failed \xe2\x80\x94 on purpose");
      });
      return true;
    }
    if (request.command == "answer_after_idle") {
      auto i = nlohmann::json::parse(request.payload.data)["i"].get<int>();
      app.spawn([responder = std::move(request.responder), i]() mutable {
        // Call 0 waits 2500 ms and call 7 waits 1800 ms, so the last call is answered first and
        // even the shortest wait is longer than a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500 - 100 * i));
        responder.resolve(fmt::format("{{\"i\":{}}}", i));
      });
      return true;
    }
    if (request.command == "start_ticks") {
      // The page's listener is known once its registration has been answered.
      auto main_window = app.get_window("main");
      EXPECT_TRUE(main_window && main_window->listens_to("tick"));
      // An event nobody asked for must not count, or the check above would pass for a window that
      // says yes to every name.
      EXPECT_FALSE(main_window && main_window->listens_to("tock"));
      request.responder.resolve("null");
      app.spawn([app] {
        // One task sends all fifty in turn, so the page must hear 0 to 49 in that order; the
        // fiftieth ends its wait.
        for (int i = 0; i < 50; ++i) app.emit("tick", "{\"n\":" + std::to_string(i) + "}");
      });
      return true;
    }
    if (request.command == "report") {
      report = request.payload.data;
      request.responder.resolve("null");
      // Opened from the last call, when the main page has finished its checks, so the run now only
      // waits for this window's title.
      auto device = app.create_window(WindowConfig{
          .label = "device-test", .url = "device.html", .title = "Device", .bridge = false});
      EXPECT_TRUE(device.has_value()) << device.error();
      // A new web process loads it: as long as any other event is waited for.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      // `app` and `deadline` are copied because poll runs again after this handler has returned;
      // what it takes by reference are locals of the test.
      poll = [&, app, deadline] {
        auto w = app.get_window("device-test");
        if (w) device_title = w->page_title();
        // The deadline also leads to exit code 7. A page that never set its title then shows as an
        // empty `device_title` in the last expectation, not as a wrong code.
        if (!device_title.empty() || std::chrono::steady_clock::now() > deadline) {
          app.exit(7);
          return;
        }
        // A timer instead of a sleep: this runs on the main thread, and the loop has to turn for
        // the new page to load.
        g_timeout_add(50, run_once, &poll);
      };
      poll();
      return true;
    }
    // False means the command is not handled here; the page's promise is then rejected with
    // "Command nope not found".
    return false;
  };

  auto built = Builder().invoke_handler(invoke).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  int code = built->run_return();
  // Stops here on any other code, since an empty report would make the parse below throw.
  ASSERT_EQ(code, 7) << "the page did not finish its run";

  for (auto id : handler_threads) EXPECT_EQ(id, main_thread);
  // JSON text crosses as it was written: member order is kept both ways.
  EXPECT_NE(report.find(R"("echo":{"ok":{"zeta":1,"alpha":[2,"x"],"mid":{"b":1,"a":2}}})"),
            std::string::npos)
      << report;
  // Parsed only after the order check, because nlohmann::json sorts object members by name.
  auto r = nlohmann::json::parse(report);
  EXPECT_EQ(r["later"]["err"], "It failed \xe2\x80\x94 on purpose");
  // The answers finished in reverse, so a mix-up between calls would put a different number at
  // index i.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r["idle"][i]["ok"]["i"], i) << r["idle"];
  EXPECT_EQ(r["unknown"]["err"], "Command nope not found");
  EXPECT_EQ(r["refused"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(r["version"]["ok"], "1.2.3");
  EXPECT_EQ(r["bytes"]["ok"], "AAH/");
  EXPECT_EQ(r["asset"], "found by its decoded name");
  // The asset does not exist, and its name ends in .webp; the answer is an HTML page all the same.
  EXPECT_EQ(r["fallback"], "text/html");
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(r["ticks"].get<std::vector<int>>(), expected);
  EXPECT_EQ(r["location"], "app://localhost/index.html");
  // A window without a bridge has no way to the backend.
  EXPECT_EQ(device_title, "undefined,undefined,false");
}

// Each event is sent the moment the backend counts its listener, which is right behind the
// answer to "listen": the page's handler must already be in place when it lands.
constexpr const char* kEarlyPage = R"HTML(<!doctype html><html><head><script>
const ipc = window.__VEXMORA_IPC__;
const heard = new Set();
for (let i = 0; i < 20; i++) ipc.listen("early-" + i, () => heard.add(i));
ipc.invoke("emit_when_counted", {});
setTimeout(() => ipc.invoke("report", { heard: heard.size }), 2000);
</script></head><body>early</body></html>)HTML";

TEST(Bridge, AnEventSentAsSoonAsItsListenerIsCountedIsHeard) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->files["/index.html"] = kEarlyPage;
  Context context;
  context.config.identifier = "com.vexmora.flasher.bridge-test";
  context.config.windows.push_back(WindowConfig{
      .label = "main", .url = "index.html", .title = "Bridge test", .width = 400, .height = 300});
  context.assets = assets;
  context.page_scripts = plugins::global_page_scripts();
  context.permissions.allowed["plugin:event|listen"].push_back(GrantEntry{.windows = {"main"}});

  std::string report;
  // Marks the events already sent, so each goes out once however often poll looks.
  std::vector<bool> sent(20, false);
  std::function<void()> poll;
  auto invoke = [&](AppHandle app, Request& request) -> bool {
    if (request.command == "emit_when_counted") {
      request.responder.resolve("null");
      poll = [&, app] {
        auto main_window = app.get_window("main");
        bool all = true;
        for (int i = 0; i < 20; ++i) {
          std::string event = "early-" + std::to_string(i);
          // Sent in the same turn in which the listener is first seen, to leave the page as little
          // time as possible.
          if (!sent[i] && main_window && main_window->listens_to(event)) {
            sent[i] = true;
            app.emit(event, "null");
          }
          all = all && sent[i];
        }
        // Looking again from an idle source gives the loop turns in between, in which the page's
        // remaining "listen" calls can arrive.
        if (!all) g_idle_add(run_once, &poll);
      };
      poll();
      return true;
    }
    if (request.command == "report") {
      report = request.payload.data;
      request.responder.resolve("null");
      app.exit(7);
      return true;
    }
    return false;
  };

  auto built = Builder().invoke_handler(invoke).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  ASSERT_EQ(built->run_return(), 7) << "the page did not report";
  // The page counts distinct events in a set, so one lost event would give 19.
  EXPECT_EQ(report, R"({"heard":20})");
}

}  // namespace
}  // namespace vexmora::desktop
