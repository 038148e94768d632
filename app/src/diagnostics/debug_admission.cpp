// Whom the debug interface answers: the user who runs the Flasher, through a client that sent
// the guard header to this computer's own name.
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "diagnostics/debug_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/socket_owner.hpp"

namespace vexmora::app {
namespace {

constexpr const char* kGuardHeader = "x-vexmora-flasher-debug";
constexpr const char* kGuardReason =
    "Send the header X-Vexmora-Flasher-Debug: 1 with every request.";

std::optional<DebugResponse> require_debug_header(const DebugRequest& head) {
  auto guard = head.header(kGuardHeader);
  if (guard && *guard == "1") return std::nullopt;
  return error_reply(403, kGuardReason);
}

std::optional<DebugResponse> require_local_host(const DebugRequest& head, std::uint16_t port) {
  auto host = head.header("host");
  auto suffix = ":" + std::to_string(port);
  if (host) {
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (equals_ascii_ci(*host, std::string(name) + suffix)) return std::nullopt;
      // Clients leave out the default port of http.
      if (port == 80 && equals_ascii_ci(*host, name)) return std::nullopt;
    }
  }
  return error_reply(403,
                     fmt::format("The Host header must be 127.0.0.1:{0} or localhost:{0}.", port));
}

}  // namespace

std::optional<DebugResponse> require_own_user(const Result<uid_t>& owner, uid_t self) {
  if (!owner)
    return error_reply(403, fmt::format("This debug interface serves only the user who runs the "
                                        "Flasher, and the owner of this connection cannot be "
                                        "found: {}.",
                                        owner.error()));
  if (*owner == self || *owner == 0) return std::nullopt;
  return error_reply(403, fmt::format("This debug interface serves only the user who runs the "
                                      "Flasher (uid {}); this connection comes from uid {}.",
                                      self, *owner));
}

// Any account on this computer can reach 127.0.0.1; the kernel knows whose process holds the
// other end.
std::optional<DebugResponse> require_own_peer(int fd) {
  return require_own_user(tcp_peer_owner(fd), ::geteuid());
}

std::optional<DebugResponse> screen_debug_head(const DebugRequest& head, std::uint16_t port) {
  if (auto refused = require_debug_header(head)) return refused;
  return require_local_host(head, port);
}

}  // namespace vexmora::app
