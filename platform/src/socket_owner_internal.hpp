#pragma once

// What only socket_owner.cpp and its tests use.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "vexmora/platform/socket_owner.hpp"

namespace vexmora {

// One end of a TCP connection. An IPv4 address mapped into IPv6 counts as the IPv4 address, so
// that a dual-stack client is matched whichever family lists it.
struct TcpEnd {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4, the rest zero
  std::uint16_t port = 0;

  bool operator==(const TcpEnd&) const = default;
};

// A connection as seen from our socket.
struct TcpConnection {
  TcpEnd local;
  TcpEnd remote;
};

// An IPv4 or IPv6 address of `length` bytes (4 or 16) in network order, and a port.
TcpEnd tcp_end(const std::uint8_t* address, std::size_t length, std::uint16_t port);

// Our socket's two ends, from getsockname and getpeername.
[[nodiscard]] Result<TcpConnection> tcp_connection_of(int fd);

// The owner of the socket whose local end is `connection.remote` and whose remote end is
// `connection.local`, asked of the kernel through NETLINK_SOCK_DIAG.
[[nodiscard]] Result<uid_t> peer_owner_by_sock_diag(const TcpConnection& connection);

// The same, from the text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6.
[[nodiscard]] Result<uid_t> peer_owner_in_proc_table(std::string_view table, bool ipv6,
                                                     const TcpConnection& connection);

// The same, from this process's /proc/net/tcp and tcp6.
[[nodiscard]] Result<uid_t> peer_owner_by_proc(const TcpConnection& connection);

}  // namespace vexmora
