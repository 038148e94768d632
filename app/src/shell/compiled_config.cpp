/*
 * Builds the desktop framework's context from values compiled into the program: product identity,
 * the main window, update settings, the package record, the icon and what the page may call.
 * generate_context checks the development address and the version on the way and panics if either
 * is malformed, so a context it returns holds a parsed version. page_permissions supplies the
 * permission table by expanding kGranted, a list of parts and their commands, into one entry for
 * each command.
 */
#include "vexmora/app/compiled_config.hpp"

#include <array>
#include <string_view>

#include "vexmora/base/identity.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/desktop/updater/updater.hpp"
#include "vexmora/ui/page_assets.hpp"

namespace vexmora::app {

desktop::Context generate_context(std::shared_ptr<const desktop::AssetProvider> assets) {
  desktop::Context context;
  auto& config = context.config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  // Other code goes by this label: page_permissions grants to "main", and the close and page-end
  // handlers ignore a window with another label. Change them together.
  config.windows.push_back(desktop::WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Vexmora Flasher",
      .width = 1000,
      .height = 680,
      .min_width = 900,
      .min_height = 620,
      .theme = desktop::Theme::Dark,
  });
  config.csp = std::nullopt;
  config.freeze_prototype = false;
  config.asset_protocol = false;
  config.global_page_api = true;
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // Both are build settings; only the public half of the signing key is compiled in.
  config.updater.endpoints = {std::string(updater::compiled_in_endpoint())};
  config.updater.pubkey = std::string(updater::compiled_in_pubkey());

  if (!config.dev_url.starts_with("http://") && !config.dev_url.starts_with("https://"))
    panic("the development address is not a URL");
  // The package record needs the version parsed, while config.version keeps the text. Both come
  // from kAppVersion, so they cannot differ.
  auto version = SemVer::parse(kAppVersion);
  if (!version) panic("the version is not a semantic version");
  context.package = desktop::PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = "",
      .description =
          "Vexmora SD-card flasher \xe2\x80\x94 flash the vexmora Raspberry Pi image and "
          "set WiFi + hostname.",
      .short_name = "vexmora-flasher",
  };
  context.assets = std::move(assets);
  context.default_window_icon =
      desktop::Image{.width = 32, .height = 32, .rgba = ui::window_icon_rgba()};
  context.permissions = page_permissions();
  context.page_scripts = desktop::plugins::global_page_scripts();
  return context;
}

namespace {

// Neither member owns what it points to. That works for kGranted because its rows are initialized
// in place, which gives the lists' arrays the table's own static lifetime; a row that copies a
// list made elsewhere could be left pointing at an array that is gone.
struct PartDefaults {
  std::string_view part;
  std::initializer_list<std::string_view> commands;
};

// The default sets of the parts granted to the page: the framework's core parts and the dialog,
// URL-opener, process and updater plugins. Nothing of the start-with-computer plugin, and no
// window-changing command.
const PartDefaults kGranted[] = {
    {"app",
     {"version", "name", "identifier", "framework_version", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "is_always_on_top",
      "title",
      "theme",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "cursor_position",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize"}},
    {"dialog", {"message", "open", "save"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

}  // namespace

desktop::PermissionTable page_permissions() {
  desktop::PermissionTable table;
  // The same entry goes to each command, so none is granted to a window with another label.
  const desktop::GrantEntry main_window{.windows = {"main"}, .local = true};
  for (const auto& part : kGranted) {
    for (auto command : part.commands) {
      // The key joins part and command: "event" and "listen" give "plugin:event|listen". A further
      // command for the page belongs in kGranted, since nothing else here fills table.allowed.
      std::string name = "plugin:" + std::string(part.part) + "|" + std::string(command);
      table.allowed[name].push_back(main_window);
    }
  }
  // These patterns go by scheme: an https address matches the last one, while a file: address
  // matches none.
  table.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  table.app_permissions = false;
  return table;
}

}  // namespace vexmora::app
