#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/networks/mdns.hpp"

// The pieces of the multicast-DNS lookup: the message codec and the per-interface socket.
namespace vexmora::devices {

// The A query for name (class IN, unicast-response bit clear), or none when name is no valid DNS
// name (an empty label, a label over 63 bytes, over 255 bytes encoded).
std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view name);

// The A records for name (ASCII case ignored) in the answer and additional sections, in record
// order; empty when the message does not decode.
std::vector<Ipv4Address> parse_mdns_answers(std::span<const std::uint8_t> message,
                                            std::string_view name);

// Every IPv4 address of the system's adapter list, in its order.
Result<std::vector<Ipv4Address>> adapter_ipv4_addresses();

// Drops loopback (127.0.0.0/8) and link-local (169.254.0.0/16) addresses.
std::vector<Ipv4Address> keep_lan_ipv4(std::span<const Ipv4Address> addresses);

// A non-blocking UDP socket bound to the interface address (port chosen by the system) whose
// multicast leaves through that interface; the descriptor, or the system's error.
Result<int> open_mdns_socket(const Ipv4Address& interface_address);

// The query sent on one interface and the first datagram that comes back within the window.
std::vector<Ipv4Address> mdns_query_on_interface(std::span<const std::uint8_t> query,
                                                 std::string_view name,
                                                 const Ipv4Address& interface_address);

}  // namespace vexmora::devices
