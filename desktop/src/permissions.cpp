/*
 * Decides whether a page may run a command or open an url, from tables of glob patterns. A call is
 * judged by its command name and its origin: local or remote page, window label and webview label.
 * Deny entries outweigh allow entries, and what no entry allows is refused.
 */
#include "vexmora/desktop/permissions.hpp"

#include <fmt/format.h>

namespace vexmora::desktop {

bool is_framework_command(std::string_view command) {
  return command.starts_with("plugin:");
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // With "a*c" on "abcc", the star first takes nothing; "b" fails against "c", so it takes "b".
  // The first "c" then matches but text is left over, so the star grows to "bc" and the last "c"
  // ends the match.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool entry_matches(const GrantEntry& entry, const CallOrigin& origin) {
  // A local entry fits only local pages; a remote entry needs a remote page whose url matches.
  bool page_ok = entry.local
                     ? origin.local_page
                     : (!origin.local_page && any_match(entry.remote_urls, origin.page_url));
  if (!page_ok) return false;
  // Either label is enough.
  return any_match(entry.windows, origin.window_label) ||
         any_match(entry.webviews, origin.webview_label);
}

bool listed(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& map,
            std::string_view command, const CallOrigin& origin) {
  auto it = map.find(command);
  if (it == map.end()) return false;
  for (const auto& entry : it->second)
    if (entry_matches(entry, origin)) return true;
  return false;
}

}  // namespace

Status decide_call(const PermissionTable& table, std::string_view command,
                   const CallOrigin& origin) {
  // An application's own commands need no grant from a local page unless the table sets
  // app_permissions.
  if (!is_framework_command(command) && origin.local_page && !table.app_permissions) return {};
  if (!listed(table.denied, command, origin) && listed(table.allowed, command, origin)) return {};
  return fail(fmt::format("Command {} not allowed by ACL", command));
}

Status opener_scope_allows(const PermissionTable& table, std::string_view url,
                           std::optional<std::string_view> program) {
  if (!any_match(table.opener_deny, url) && any_match(table.opener_allow, url)) return {};
  if (program) return fail(fmt::format("Not allowed to open url {} with {}", url, *program));
  return fail(fmt::format("Not allowed to open url {}", url));
}

}  // namespace vexmora::desktop
