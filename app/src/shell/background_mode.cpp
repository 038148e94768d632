/*
 * Keeps the app running in the background while background backups are on: it builds the tray
 * icon, turns a close of the main window into hiding or minimizing it, and switches the start with
 * the computer on or off. Tray's exists flag links these parts: build_tray sets it,
 * set_background_backups clears it, and the close handler reads it to choose between hiding and
 * minimizing.
 */
#include "vexmora/app/background_mode.hpp"

#include "vexmora/app/services.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/desktop/tray.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"

namespace vexmora::app {

using desktop::AppHandle;

bool background_backups_enabled() {
  // The qualified name reaches the settings' function; unqualified, this would call itself.
  return vexmora::background_backups_enabled();
}

bool build_tray(AppHandle app) {
  // An icon already there is kept, so a repeated call adds no second one. A failed build yields
  // false rather than an error.
  bool exists = desktop::has_tray_icon(app, kTrayId);
  if (!exists) {
    desktop::TrayIconOptions options{
        .id = kTrayId,
        .menu = {{.id = "open", .text = "Open"}, {.id = "quit", .text = "Quit"}},
        .tooltip = kTrayTooltip,
        .on_menu_event = on_tray_menu,
        .icon = app.default_window_icon(),
    };
    exists = desktop::build_tray_icon(app, std::move(options)).has_value();
  }
  app.state<Tray>().exists.exchange(exists);
  return exists;
}

void hide_main_window(AppHandle app) {
  if (auto main = app.get_window("main")) (void)main->hide();
}

void show_main_window(AppHandle app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_tray_menu(AppHandle app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void setup_background_mode(AppHandle app) {
  if (!background_backups_enabled()) return;
  build_tray(app);
  for (const auto& arg : app.args()) {
    if (arg == "--background") {
      hide_main_window(app);
      break;
    }
  }
}

void handle_main_window_close(AppHandle app, desktop::Window& window, desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  bool on = background_backups_enabled();
  bool tray = app.state<Tray>().exists.load();
  if (!on) return;
  // Without a tray icon there is no Open entry to bring a hidden window back, so the window is
  // only minimized then.
  event.prevent_close();
  if (tray)
    hide_main_window(app);
  else
    (void)window.minimize();
}

Result<bool> set_background_backups(AppHandle app, bool on) {
  auto manager = desktop::plugins::autostart_manager(app);
  if (!manager) return fail(kAutostartFailure + manager.error());
  auto enabled = manager->is_enabled();
  // A state that cannot be read counts as off, so turning on then tries enable() anyway.
  bool is_on = enabled && *enabled;
  if (on) {
    if (!is_on) {
      if (auto done = manager->enable(); !done) return fail(kAutostartFailure + done.error());
    }
    // Reached only once the start with the computer is on; the result tells whether the tray icon
    // exists.
    return build_tray(app);
  }
  if (is_on) {
    if (auto done = manager->disable(); !done) return fail(kAutostartFailure + done.error());
  }
  desktop::remove_tray_icon(app, kTrayId);
  app.state<Tray>().exists.store(false);
  return false;
}

}  // namespace vexmora::app
