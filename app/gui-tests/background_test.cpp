/*
 * Starts the application as a separate process and drives it from outside, by its window and its
 * tray menu, to check what closing the window does with background backups on and off. Each test
 * opens a Screen and prepares a Home with the settings before it starts the AppProcess; a tray
 * host, where one is used, also comes first. Window changes take effect some time after they are
 * asked for, so they are polled with wait_until, and a normal end is checked as exit status 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/raw_http.hpp"
// Last: Xlib defines Status as a macro.
#include "session.hpp"
#include "status_notifier_host.hpp"

namespace vexmora::app {
namespace {

using test::peers::click_menu_item;
using test::peers::Watcher;
using test::session::AppProcess;
using test::session::Home;
using test::session::Screen;
using test::wait::wait_until;

constexpr const char* kTitle = "Vexmora Flasher";
constexpr const char* kOn = R"({"backgroundBackups": true})";

// A successful connect is enough: nothing is sent, and the temporary UniqueFd closes the socket
// again on return.
bool accepts_connections(int port) {
  return UniqueFd(test::loopback::connect_loopback(static_cast<std::uint16_t>(port))).valid();
}

// Waits for the main window to be shown; its id.
std::optional<unsigned long> shown_main_window(Screen& screen) {
  std::optional<unsigned long> window;
  wait_until([&] {
    window = screen.find(kTitle);
    return window && screen.state(*window) == Screen::State::normal;
  });
  // The result of the wait is not looked at: this is the id from the last look, empty when no
  // window had the title then.
  return window;
}

TEST(BackgroundMode, ClosingHidesIntoTheTrayOpenShowsAndQuitEndsWithZero) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  Watcher host;
  ASSERT_TRUE(host.owned());
  Home home(kOn);
  AppProcess app(home, {});
  ASSERT_TRUE(app.started());
  auto window = shown_main_window(screen);
  ASSERT_TRUE(window);
  auto item = host.item(std::chrono::minutes(2));
  ASSERT_TRUE(item) << "no tray icon registered";

  screen.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return screen.hidden(*window); }));
  EXPECT_TRUE(app.running());

  ASSERT_TRUE(click_menu_item(item->first, item->second, "Open"));
  EXPECT_TRUE(wait_until([&] { return screen.state(*window) == Screen::State::normal; }));

  // Closed a second time so that Quit is chosen while the window is hidden.
  screen.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return screen.hidden(*window); }));
  ASSERT_TRUE(click_menu_item(item->first, item->second, "Quit"));
  EXPECT_EQ(app.exit_status(), 0);
}

TEST(BackgroundMode, WithoutATrayHostClosingMinimisesUntilTheModeIsOff) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  Home home(kOn);
  AppProcess app(home, {});
  auto window = shown_main_window(screen);
  ASSERT_TRUE(window);

  screen.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return screen.state(*window) == Screen::State::iconic; }));
  EXPECT_TRUE(app.running());

  // Every close request reads the setting again.
  std::ofstream(home.config() / "com.vexmora.flasher" / "settings.json")
      << R"({"backgroundBackups": false})";
  // The temporary stream above was closed at the end of its statement, so the new value is in the
  // file before this request is sent.
  screen.request_close(*window);
  EXPECT_EQ(app.exit_status(), 0);
}

TEST(BackgroundMode, OffClosingEndsTheApplicationAndBackgroundArgumentDoesNothing) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  Watcher host;
  Home home(std::nullopt);
  AppProcess app(home, {"--background"});
  auto window = shown_main_window(screen);
  ASSERT_TRUE(window) << "the main window shows although --background was given";
  // That no icon appears can only be shown by waiting, so the limit is short, unlike the two
  // minutes given to an expected one.
  EXPECT_FALSE(host.item(std::chrono::seconds(2))) << "a tray icon without background backups";
  screen.request_close(*window);
  EXPECT_EQ(app.exit_status(), 0);
}

TEST(BackgroundMode, BackgroundArgumentStartsHiddenWithOrWithoutATray) {
  for (bool with_host : {true, false}) {
    SCOPED_TRACE(with_host ? "tray host" : "no tray host");
    Screen screen;
    ASSERT_TRUE(screen.open());
    // Declared before the process and so destroyed after it: the tray host outlasts the
    // application in its round.
    std::unique_ptr<Watcher> host;
    if (with_host) host = std::make_unique<Watcher>();
    Home home(kOn);
    // The debug interface starts after the setup hook: once it answers, the hook has run.
    const int port = test::loopback::unused_port();
    AppProcess app(home, {"--unrelated", "--background", "--debug-port", std::to_string(port)});
    std::optional<unsigned long> window;
    // Only the window's existence is awaited: in this mode it may be hidden before a poll ever
    // sees it in the normal state.
    ASSERT_TRUE(wait_until([&] { return (window = screen.find(kTitle)).has_value(); }));
    if (host) {
      auto item = host->item(std::chrono::minutes(2));
      ASSERT_TRUE(item);
      EXPECT_TRUE(wait_until([&] { return screen.hidden(*window); }));
      ASSERT_TRUE(click_menu_item(item->first, item->second, "Open"));
      EXPECT_TRUE(wait_until([&] { return screen.state(*window) == Screen::State::normal; }));
      ASSERT_TRUE(click_menu_item(item->first, item->second, "Quit"));
      EXPECT_EQ(app.exit_status(), 0);
    } else {
      // Shown as the window is made, hidden by the setup hook right after.
      ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }));
      EXPECT_TRUE(wait_until([&] { return screen.hidden(*window); }));
      EXPECT_TRUE(app.running());
    }
  }
}

}  // namespace
}  // namespace vexmora::app
