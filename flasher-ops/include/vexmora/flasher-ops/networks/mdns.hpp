#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One-shot multicast DNS: an A query for a ".local" name sent from a port of our own on every
// local IPv4 network at once; responders answer by unicast to that port.
namespace vexmora::devices {

using Ipv4Address = std::array<std::uint8_t, 4>;

std::string ipv4_text(const Ipv4Address& address);

inline constexpr std::chrono::milliseconds kMdnsReceiveWindow{1'500};
inline constexpr std::size_t kMdnsReceiveBuffer = 1500;

// The query on every kept interface at once; their answers in interface order, repeats kept.
std::vector<Ipv4Address> mdns_lookup(std::string_view name);

}  // namespace vexmora::devices
