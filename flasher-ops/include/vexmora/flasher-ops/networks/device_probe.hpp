#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/networks/device_url.hpp"
#include "vexmora/flasher-ops/networks/mdns.hpp"
#include "vexmora/net/http.hpp"

// Whether a device answers "ok" on its "/healthz" route, and at which address.
namespace vexmora::devices {

inline constexpr std::chrono::milliseconds kProbeOneTimeout{8'000};
inline constexpr std::chrono::milliseconds kProbeEachTimeout{5'000};
// A healthy device answers "ok"; anything much longer is not that.
inline constexpr std::size_t kHealthzAnswerLimit = 64;

// The process's probe client: redirects are answers, IPv4 only, answers of at most
// kHealthzAnswerLimit, time limits set per request.
http::Client& health_probe_client();

// The device address with its host replaced by the address.
std::optional<std::string> candidate_url(const DeviceUrl& url, const Ipv4Address& address);

// The addresses raced for a device URL: one per multicast-DNS answer for a ".local" host, in
// order, then the URL itself.
std::vector<std::string> probe_candidates(std::string_view url);

// GET <candidate>/healthz within limit: the peer's IP address when it answered 200 "ok".
Result<std::string> probe_healthz(const std::string& candidate, std::chrono::milliseconds limit,
                                  const std::atomic<bool>* cancel = nullptr);

// Every candidate at once; the first to answer gives the address, the rest are dropped.
std::optional<std::string> probe_device_url(std::string_view url, std::chrono::milliseconds limit);

// The URLs, in input order, whose device answered; all probed at once, 5 s each.
std::vector<std::string> probe_device_urls(const std::vector<std::string>& urls);

}  // namespace vexmora::devices

namespace vexmora {
// The former name, until its last callers move.
namespace tailnet = devices;
}  // namespace vexmora
