/*
 * Runs the application with no window to test the tray icon from both sides. The setup hook tries
 * to build the icon before a Watcher exists, expects success once one does, then starts a thread
 * that clicks "Quit" as a peer would. That click comes back through the menu callback, which
 * records the id, removes the icon and ends the loop. Results land in locals that are read only
 * after the loop has returned and the clicker is joined.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "status_notifier_host.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/tray.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

using test::peers::click_menu_item;
using test::peers::Watcher;

class NoAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

TEST(Tray, NeedsAHostAndDeliversMenuEvents) {
  Context context;
  context.config.identifier = "com.vexmora.flasher.tray-test";
  context.assets = std::make_shared<NoAssets>();
  static const unsigned char pixels[4 * 4 * 4] = {};
  std::string chosen;
  std::unique_ptr<Watcher> watcher;
  std::thread clicker;
  bool built_without_host = true, built_with_host = false, removed = false;

  auto setup = [&](AppHandle app) -> Status {
    TrayIconOptions options{
        .id = "background",
        .menu = {{.id = "open", .text = "Open"}, {.id = "quit", .text = "Quit"}},
        .tooltip = "Tray test",
        .on_menu_event =
            [&](AppHandle a, const std::string& id) {
              chosen = id;
              // True only if the first removal succeeds, the icon is then gone, and removing the
              // same id again reports false.
              removed = remove_tray_icon(a, "background") && !has_tray_icon(a, "background") &&
                        !remove_tray_icon(a, "background");
              a.exit(3);
            },
        .icon = Image{.width = 4, .height = 4, .rgba = pixels},
    };
    built_without_host = build_tray_icon(app, options).has_value();
    watcher = std::make_unique<Watcher>();
    EXPECT_TRUE(watcher->owned());
    auto built = build_tray_icon(app, options);
    built_with_host = built.has_value();
    EXPECT_TRUE(built_with_host) << (built ? "" : built.error());
    EXPECT_TRUE(has_tray_icon(app, "background"));
    EXPECT_FALSE(build_tray_icon(app, options).has_value());  // one icon per id
    // On its own thread, since waiting up to two minutes for the item here would hold up setup.
    clicker = std::thread([&watcher] {
      auto item = watcher->item(std::chrono::minutes(2));
      ASSERT_TRUE(item.has_value());
      EXPECT_TRUE(click_menu_item(item->first, item->second, "Quit"));
    });
    return {};
  };

  auto built = Builder().setup(setup).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  int code = built->run_return();
  // Not joinable if setup never started it; left unjoined, its destructor would terminate the
  // process.
  if (clicker.joinable()) clicker.join();
  EXPECT_FALSE(built_without_host);
  EXPECT_TRUE(built_with_host);
  EXPECT_EQ(chosen, "quit");
  EXPECT_TRUE(removed);
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace vexmora::desktop
