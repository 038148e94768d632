#include "vexmora/app/compiled_config.hpp"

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
  auto version = SemVer::parse(kAppVersion);
  if (!version) panic("the version is not a semantic version");
  context.package = desktop::PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = "",
      .description =
          "Vexmora SD-card flasher \xe2\x80\x94 flash the vexmora Raspberry Pi image and "
          "set WiFi + hostname.",
      .crate_name = "vexmora-flasher",
  };
  context.assets = std::move(assets);
  context.default_window_icon =
      desktop::Image{.width = 32, .height = 32, .rgba = ui::window_icon_rgba()};
  context.permissions = page_permissions();
  context.page_scripts = desktop::plugins::global_page_scripts();
  return context;
}

}  // namespace vexmora::app
