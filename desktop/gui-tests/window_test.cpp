/*
 * Follows one window from setup to its destruction. Setup hides it, and a second thread then shows
 * it and asks for it to close; the event hook refuses that first request and posts a second, which
 * it lets through. The recorded events and flags are checked once the loop has ended.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "vexmora/desktop/app.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

class OnePage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return "<!doctype html><title>page</title><body>page</body>";
  }
};

TEST(Windows, SetupAfterTheWindowsAndCloseRequestsThroughTheHook) {
  Context context;
  context.config.identifier = "com.vexmora.flasher.window-test";
  context.config.windows.push_back(
      WindowConfig{.label = "main", .url = "index.html", .title = "Main"});
  context.assets = std::make_shared<OnePage>();

  bool main_at_setup = false, hidden = false, survived_close = false;
  // True for the first close request only; the hook clears it, so the second request is not
  // prevented.
  bool keep_open = true;
  std::vector<std::string> events;
  auto hook = [&](AppHandle app, Window& window, WindowEvent& event) {
    switch (event.kind) {
      case WindowEvent::Kind::CloseRequested:
        events.push_back(window.label() + ":close-requested");
        if (keep_open) {
          event.prevent_close();
          keep_open = false;
          // Posted rather than run here, so that it looks at the window after the hook has
          // returned and the refusal has taken effect. The visibility check also depends on show()
          // having undone the hide() from setup.
          app.run_on_main([app, &survived_close] {
            auto main = app.get_window("main");
            survived_close = main && main->is_visible();
            (void)main->close();  // the second request goes through
          });
        }
        break;
      case WindowEvent::Kind::Destroyed:
        events.push_back(window.label() + ":destroyed");
        break;
      default:
        break;
    }
  };
  auto setup = [&](AppHandle app) -> Status {
    auto main = app.get_window("main");
    main_at_setup = main.has_value();
    if (!main) return {};
    (void)main->hide();
    // Can be read at once because setup runs on the main thread, where requests are not deferred.
    hidden = !main->is_visible();
    // A request from another thread is carried out on the main thread.
    std::thread([app] {
      auto w = app.get_window("main");
      (void)w->show();
      app.run_on_main([app] {
        auto again = app.get_window("main");
        (void)again->close();
      });
    }).detach();
    return {};
  };
  auto built = Builder().setup(setup).on_window_event(hook).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  // The last window closing ends the loop with status 0.
  EXPECT_EQ(built->run_return(), 0);
  EXPECT_TRUE(main_at_setup);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(survived_close);
  // Two requests but one destruction: the refused close must not destroy the window. Other kinds
  // of event are not recorded, so focus or size changes cannot disturb the list.
  EXPECT_EQ(events, (std::vector<std::string>{"main:close-requested", "main:close-requested",
                                              "main:destroyed"}));
  // The handle still works after the loop, but a closed window is no longer found by its label.
  EXPECT_FALSE(built->handle().get_window("main").has_value());
}

}  // namespace
}  // namespace vexmora::desktop
