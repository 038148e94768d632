/*
 * Checks which calls the page permission table lets through and which links the opener may open.
 * Each call is judged by its command name together with its origin: the window it comes from and
 * whether the page is local. In these cases the application's own commands pass from a local page
 * in any window, while plugin commands pass only if they are permitted and come from the local
 * page in main. Remote pages are refused throughout.
 */
#include <gtest/gtest.h>

#include "vexmora/app/compiled_config.hpp"

namespace vexmora::app {
namespace {

using desktop::CallOrigin;
using desktop::decide_call;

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
  // Same labels as main_page, so only the page's being remote can cause the refusal.
  const CallOrigin remote_in_main{.window_label = "main",
                                  .webview_label = "main",
                                  .local_page = false,
                                  .page_url = "https://example.com/"};
  // A local page outside main separates the two rules: list_backups passes, plugin:app|version
  // does not.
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
    // error() may be read only when the call was refused. If a call was wrongly allowed, the line
    // above has already reported it, and this guard lets the remaining cases run.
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
  // Besides other schemes and a bare path, this list holds an upper-case HTTPS link: the scope
  // compares the scheme case-sensitively.
  for (const char* url : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)",
                          "HTTPS://upper.case/", "/home/user", "smb://share"}) {
    auto allowed = desktop::opener_scope_allows(table, url);
    // Stops the test if a link is allowed, since there would be no error text to read below.
    ASSERT_FALSE(allowed.has_value()) << url;
    EXPECT_EQ(allowed.error(), std::string("Not allowed to open url ") + url);
  }
  // Naming a program to open the link with adds it to the end of the message.
  EXPECT_EQ(desktop::opener_scope_allows(table, "file:///x", "firefox").error(),
            "Not allowed to open url file:///x with firefox");
}

}  // namespace
}  // namespace vexmora::app
