#pragma once

// What the debug interface's files (debug_*.cpp) share.

#include <cstdint>
#include <optional>

#include "vexmora/app/debug_api.hpp"

namespace vexmora::app {

// The connection's refusal (require_own_user) when another user's process holds its other end;
// asked before a byte of its request is read.
std::optional<DebugResponse> require_own_peer(int fd);

// The refusal of a request's head before its body comes: 403 without the guard header, or with
// a Host other than 127.0.0.1:<port> or localhost:<port>.
std::optional<DebugResponse> screen_debug_head(const DebugRequest& head, std::uint16_t port);

// The 503 while no page listens for forwarded requests, with why; none once one does.
std::optional<DebugResponse> page_refusal(const DebugServices& services);

}  // namespace vexmora::app
