#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora::desktop {

// Framework commands are named "plugin:<part>|<command>"; every other name is the application's.
bool is_framework_command(std::string_view command);

// Glob match where "*" stands for any run of characters and "?" for one character.
bool glob_match(std::string_view pattern, std::string_view text);

struct GrantEntry {
  std::vector<std::string> windows;     // window-label patterns
  std::vector<std::string> webviews{};  // webview-label patterns
  bool local = true;  // admits local pages; else remote pages matching remote_urls
  std::vector<std::string> remote_urls{};
  std::optional<std::string> scope{};
};

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  // The URL opener's global scope.
  std::vector<std::string> opener_allow;
  std::vector<std::string> opener_deny;
  // When off, application commands from local pages run without a lookup.
  bool app_permissions = false;
};

struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
  std::string_view page_url;
};

// Whether a page call may run; the refusal is "Command <name> not allowed by ACL".
[[nodiscard]] Status decide_call(const PermissionTable& table, std::string_view command,
                                 const CallOrigin& origin);

// The URL opener's scope: "Not allowed to open url <url>" (with " with <program>" when named).
[[nodiscard]] Status opener_scope_allows(const PermissionTable& table, std::string_view url,
                                         std::optional<std::string_view> program = std::nullopt);

}  // namespace vexmora::desktop
