#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexmora/base/semver.hpp"
#include "vexmora/desktop/assets.hpp"
#include "vexmora/desktop/permissions.hpp"

namespace vexmora::desktop {

enum class Theme { System, Light, Dark };

struct WindowConfig {
  std::string label;
  std::string url;  // a page path of the app's assets ("index.html") or an absolute address
  std::string title{};
  int width = 800, height = 600;
  std::optional<int> min_width{}, min_height{}, max_width{}, max_height{};
  Theme theme = Theme::System;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
  bool bridge = true;  // page API injected and commands accepted (never for remote pages)
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool global_page_api = true;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct Image {
  int width = 0, height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes, rows from the top
};

// Everything compiled into the executable that the builder needs.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<Image> default_window_icon;
  PermissionTable permissions;
  std::vector<std::string> page_scripts;  // injected in order before the page's own script
};

}  // namespace vexmora::desktop
