/*
 * Checks the settings compiled into the application: the main window, the package identity, the
 * updater's endpoint and key, and the page's permissions. The first two tests each build a fresh
 * context with generate_context and read its fields. The key is then decoded layer by layer, so a
 * damaged or cut-off value fails here and not at the first update. The permission tests take their
 * table from page_permissions and pass it to decide_call for commands and to opener_scope_allows
 * for links.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/base/identity.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/ui/page_assets.hpp"

namespace vexmora::app {
namespace {

using desktop::CallOrigin;
using desktop::decide_call;

TEST(Context, MainWindowIdentityAndPackage) {
  auto context = generate_context(nullptr);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Vexmora Flasher");
  // Comparing as a pair reports both sizes in one failure.
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1000, 680));
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 620);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_EQ(main.theme, desktop::Theme::Dark);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable &&
              main.decorations && main.visible && main.focus && main.bridge);
  EXPECT_EQ(context.config.identifier, kAppIdentifier);
  EXPECT_EQ(context.config.product_name, "Vexmora Flasher");
  EXPECT_EQ(context.package.version.to_string(), build::kVersion);
  EXPECT_EQ(context.package.short_name, "vexmora-flasher");
  EXPECT_FALSE(context.config.csp.has_value());
  EXPECT_EQ(context.page_scripts.size(), 6u);
  ASSERT_TRUE(context.default_window_icon.has_value());
  // At four bytes a pixel, 4096 bytes are 1024 pixels.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
}

TEST(Context, UpdaterEndpointAndKeyForm) {
  auto context = generate_context(nullptr);
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  const auto& endpoint = context.config.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/flasher/latest.json"));
  // With no opening brace the address has no placeholder to fill in, so it is requested as it
  // stands.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  const auto& key = context.config.updater.pubkey;
  // The key is a whole minisign public key file in base64. The file has a 55-character comment
  // line and a 56-character key line, each with a newline, so 56 + 57 = 113 bytes, which base64
  // pads to 152 characters.
  ASSERT_EQ(key.size(), 152u);
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // Decoded data is shorter than its base64 text, so a buffer of the text's length is enough; it
  // is cut to the real length after decoding.
  std::string file(key.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                        key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  file.resize(len);
  auto nl = file.find('\n');
  // The fixed opening checked below takes 39 characters, which leaves 16 for the key id in hex.
  ASSERT_EQ(nl, 55u);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string line = file.substr(nl + 1);
  ASSERT_EQ(line.size(), 57u);
  ASSERT_EQ(line.back(), '\n');
  unsigned char raw[64];
  size_t raw_len = 0;
  // Only 56 of the 57 characters are passed: no characters are set to be ignored, so the newline
  // would make decoding fail.
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), 56, nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // A minisign key is a 2-byte algorithm mark, an 8-byte key id and a 32-byte Ed25519 key, 42
  // bytes in all; "Ed" is the mark.
  EXPECT_EQ(raw_len, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
}

TEST(PagePermissions, Decisions) {
  const auto table = page_permissions();
  const CallOrigin main_page{.window_label = "main",
                             .webview_label = "main",
                             .local_page = true,
                             .page_url = "app://localhost/index.html"};
  const CallOrigin device{.window_label = "device-http---rock-5b-local",
                          .webview_label = "device-http---rock-5b-local",
                          .local_page = false,
                          .page_url = "http://rock-5b.local/"};
  // Borrows the main window's labels, to show that a label alone gives a remote page no rights.
  const CallOrigin remote_in_main{.window_label = "main",
                                  .webview_label = "main",
                                  .local_page = false,
                                  .page_url = "https://example.com/"};
  // Here the page is local but the window is not main, which is enough for the application's
  // commands and not for plugin ones.
  const CallOrigin local_elsewhere{.window_label = "other",
                                   .webview_label = "other",
                                   .local_page = true,
                                   .page_url = "app://localhost/index.html"};
  struct Case {
    const char* command;
    const CallOrigin* origin;
    bool allowed;
  } cases[] = {
      {"flash_image", &main_page, true},
      {"list_backups", &main_page, true},
      {"no_such_command", &main_page, true},  // decided later as not found
      {"plugin:app|version", &main_page, true},
      {"plugin:event|listen", &main_page, true},
      {"plugin:event|unlisten", &main_page, true},
      {"plugin:dialog|open", &main_page, true},
      {"plugin:opener|open_url", &main_page, true},
      {"plugin:updater|check", &main_page, true},
      {"plugin:updater|download_and_install", &main_page, true},
      {"plugin:process|restart", &main_page, true},
      {"plugin:autostart|enable", &main_page, false},
      {"plugin:autostart|disable", &main_page, false},
      {"plugin:autostart|is_enabled", &main_page, false},
      {"plugin:window|close", &main_page, false},
      {"plugin:window|set_size", &main_page, false},
      {"plugin:window|hide", &main_page, false},
      {"plugin:webview|create_webview_window", &main_page, false},
      {"plugin:app|app_hide", &main_page, false},
      {"plugin:opener|open_path", &main_page, false},
      {"list_backups", &device, false},
      {"flash_image", &device, false},
      {"plugin:event|listen", &device, false},
      {"plugin:app|version", &device, false},
      {"list_backups", &remote_in_main, false},
      {"plugin:app|version", &remote_in_main, false},
      {"list_backups", &local_elsewhere, true},
      {"plugin:app|version", &local_elsewhere, false},
  };
  for (const auto& c : cases) {
    auto decided = decide_call(table, c.command, *c.origin);
    EXPECT_EQ(decided.has_value(), c.allowed) << c.command << " from " << c.origin->window_label;
    // Reads the message only from a real refusal; a wrongly allowed call holds no error and has
    // failed the check above.
    if (!c.allowed && !decided) {
      EXPECT_EQ(decided.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, OpenerScope) {
  const auto table = page_permissions();
  for (const char* url : {"https://vexmora.com/docs", "http://10.42.0.1/",
                          "mailto:help@vexmora.com", "tel:+15550100"})
    EXPECT_TRUE(desktop::opener_scope_allows(table, url).has_value()) << url;
  // Refusal covers other schemes, a path without a scheme, and a permitted scheme written in
  // capitals.
  for (const char* url : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)",
                          "HTTPS://upper.case/", "/home/user", "smb://share"}) {
    auto allowed = desktop::opener_scope_allows(table, url);
    ASSERT_FALSE(allowed.has_value()) << url;
    EXPECT_EQ(allowed.error(), std::string("Not allowed to open url ") + url);
  }
  // The program name, when given, becomes part of the refusal text.
  EXPECT_EQ(desktop::opener_scope_allows(table, "file:///x", "firefox").error(),
            "Not allowed to open url file:///x with firefox");
}

}  // namespace
}  // namespace vexmora::app
