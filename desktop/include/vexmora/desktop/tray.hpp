#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/desktop/app.hpp"

namespace vexmora::desktop {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator{};
};

struct TrayIconOptions {
  std::string id;
  std::vector<MenuItem> menu;
  std::string tooltip;
  // Called on the main thread with the chosen item's id.
  std::function<void(AppHandle app, const std::string& item_id)> on_menu_event;
  std::optional<Image> icon;
};

// Tray icons are StatusNotifier items; without a StatusNotifier host on the session bus there is
// no tray and building one fails. Main thread only.
[[nodiscard]] Status build_tray_icon(AppHandle app, TrayIconOptions options);
bool has_tray_icon(AppHandle app, std::string_view id);
// True when an icon with this id existed.
bool remove_tray_icon(AppHandle app, std::string_view id);

}  // namespace vexmora::desktop
