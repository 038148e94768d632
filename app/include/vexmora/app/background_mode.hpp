#pragma once

#include <string>

#include "vexmora/base/result.hpp"
#include "vexmora/desktop/app.hpp"

// Background mode: while background backups are on, closing the main window keeps the
// application (and its backups loop) running in the tray.
namespace vexmora::app {

inline constexpr const char* kTrayId = "background";
inline constexpr const char* kTrayTooltip = "Vexmora Flasher \xe2\x80\x94 backing up your drones";
inline constexpr const char* kAutostartFailure =
    "Couldn't change whether the Flasher starts with your computer: ";

// The setting "backgroundBackups", read anew from the settings file; absent counts as false.
bool background_backups_enabled();

// The page's switch: start with the computer on or off, the tray icon built or removed. The
// answer says whether a tray icon exists.
Result<bool> set_background_backups(desktop::AppHandle app, bool on);

// Builds the tray icon unless it exists; stores and returns whether one exists.
bool build_tray(desktop::AppHandle app);
void hide_main_window(desktop::AppHandle app);
void show_main_window(desktop::AppHandle app);
void on_tray_menu(desktop::AppHandle app, const std::string& item_id);

}  // namespace vexmora::app
