/*
 * Runs the application and sends it open_device_window calls, then checks the resulting window on
 * the main thread. A temporary HTML page reports through its title which page API objects it can
 * reach, so the test reads isolation from outside the page. The steps build on each other: the
 * window opened first is minimized, brought back by a second call, and counted before a bad
 * address is tried.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "harness.hpp"
#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/desktop/channel.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora::app {
namespace {

using test::gui::on_main;
using test::gui::with_application;
using test::page::call;

using desktop::AppHandle;
using namespace std::chrono_literals;

using test::wait::wait_until;

// A device's own page that names, in its title, what of the application's page API it sees.
class DevicePage {
 public:
  DevicePage() {
    // The script sets the title once, with all three findings, so a title starting with "handler="
    // is already complete. A missing object reads as false or "undefined" instead of stopping the
    // script.
    std::ofstream(dir_ / "index.html") << R"(<!doctype html><title>loading</title><script>
      var h = window.webkit && window.webkit.messageHandlers;
      document.title = "handler=" + !!(h && h.vexmora) + " ipc=" + typeof window.__VEXMORA_IPC__ +
                       " api=" + typeof window.__VEXMORA__;
      </script>)";
  }
  std::string url() const { return "file://" + (dir_ / "index.html").string(); }

 private:
  // Holds the page's folder, so the DevicePage must outlive the application run that loads it.
  test::files::TempDir dir_{"vexmora-device-page"};
};

TEST(DeviceWindows, OneWindowPerDeviceWithoutTheBridge) {
  DevicePage page;
  with_application([&](desktop::AppHandle app) {
    std::string args = R"({"url":")" + page.url() + R"(","title":"pi 01"})";
    EXPECT_EQ(call(app, "open_device_window", args), "1null");
    // An absent window gives an empty title, which lets the polling below go on.
    auto page_title = [app] {
      return on_main(app, [app] {
        auto w = app.get_window("device-pi-01");
        return w ? w->page_title() : std::string();
      });
    };
    EXPECT_TRUE(wait_until([&] { return page_title().starts_with("handler="); }));
    EXPECT_EQ(page_title(), "handler=false ipc=undefined api=undefined");
    EXPECT_EQ(on_main(app,
                      [app] {
                        auto w = app.get_window("device-pi-01");
                        return w ? w->title() + " " + w->page_url() : std::string("none");
                      }),
              "pi 01 " + page.url());

    // The same label only brings the window back, whatever the address.
    on_main(app, [app] { return app.get_window("device-pi-01")->minimize(); });
    // Without this wait, the later check for a restored window could pass before the minimizing
    // had taken effect.
    EXPECT_TRUE(wait_until([&] {
      return on_main(app, [app] { return app.get_window("device-pi-01")->is_minimized(); });
    }));
    // "pi-01" and the earlier "pi 01" both lead to the label device-pi-01.
    EXPECT_EQ(call(app, "open_device_window", R"({"url":"http://127.0.0.1:9/x","title":"pi-01"})"),
              "1null");
    EXPECT_TRUE(wait_until([&] {
      return !on_main(app, [app] { return app.get_window("device-pi-01")->is_minimized(); });
    }));
    // Title and address are still those of the first call, and the count of 2 shows that no
    // further window was opened.
    EXPECT_EQ(on_main(app,
                      [app] {
                        auto w = app.get_window("device-pi-01");
                        return w->title() + " " + w->page_url() + " " +
                               std::to_string(app.windows().size());
                      }),
              "pi 01 " + page.url() + " 2");

    // An address without a scheme is answered with an error, marked by "0" where success has "1",
    // and leaves no window behind.
    EXPECT_EQ(call(app, "open_device_window", R"({"url":"drone-07.local","title":"drone"})"),
              "0" + desktop::json_quote("Not a valid address: drone-07.local"));
    EXPECT_FALSE(on_main(app, [app] { return app.get_window("device-drone").has_value(); }));
  });
}

}  // namespace
}  // namespace vexmora::app
