#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

class ListeningPage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return R"HTML(<!doctype html><html><head><script>
const ipc = window.__VEXMORA_IPC__;
ipc.listen("tick", () => {}).then(() => ipc.invoke("loaded", {}));
</script></head><body>page</body></html>)HTML";
  }
};

// The web processes among this process's descendants.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (proc) closedir(proc);
  std::vector<pid_t> found;
  for (auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up])
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

TEST(PageEnd, APageWhoseWebProcessEndsIsLoadedAgainOnceAndThenGivenUp) {
  Context context;
  context.config.identifier = "com.vexmora.flasher.page-end-test";
  context.config.windows.push_back(
      WindowConfig{.label = "main", .url = "index.html", .title = "Page end"});
  context.assets = std::make_shared<ListeningPage>();
  context.page_scripts = plugins::global_page_scripts();
  context.permissions.allowed["plugin:event|listen"].push_back(GrantEntry{.windows = {"main"}});

  int loads = 0;
  std::vector<std::string> ends;
  std::vector<bool> listening_after;
  auto invoke = [&](AppHandle app, Request& request) -> bool {
    if (request.command != "loaded") return false;
    request.responder.resolve("null");
    ++loads;
    // Counted once its answer is handed over: the kill waits for that in the loop.
    app.run_on_main([app] {
      auto pids = web_processes();
      EXPECT_EQ(pids.size(), 1u);
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    });
    return true;
  };
  auto hook = [&](AppHandle app, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::PageEnded) return;
    ends.push_back(window.label() + ":" + event.page_end_reason + ":" +
                   (event.page_reloaded ? "reloaded" : "given up"));
    listening_after.push_back(window.listens_to("tick"));
    if (!event.page_reloaded) app.exit(7);
  };
  auto built = Builder().invoke_handler(invoke).on_window_event(hook).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  ASSERT_EQ(built->run_return(), 7) << "the page did not end twice";
  // The second end came within a minute of the first: no third load.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(ends, (std::vector<std::string>{"main:crashed:reloaded", "main:crashed:given up"}));
  // Nothing of an ended page counts as listening.
  EXPECT_EQ(listening_after, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace vexmora::desktop
