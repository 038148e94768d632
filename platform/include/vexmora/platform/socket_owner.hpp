#pragma once

#include <sys/types.h>

#include "vexmora/base/result.hpp"

namespace vexmora {

// The uid that owns the socket at the other end of the connected TCP socket `fd`, when that end
// is a socket of this computer's network namespace (a loopback client): the kernel's record of
// it, asked through sock_diag, else read from /proc/net/tcp and tcp6. The match is the exact pair
// of addresses and ports. An error when no open socket holds that end: it lies elsewhere, it has
// been closed, or the tables cannot be read. A caller that admits by owner refuses then.
[[nodiscard]] Result<uid_t> tcp_peer_owner(int fd);

}  // namespace vexmora
