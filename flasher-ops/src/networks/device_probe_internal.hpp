#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "networks/device_url_internal.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/networks/device_probe.hpp"
#include "vexmora/flasher-ops/networks/mdns.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora::devices {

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

}  // namespace vexmora::devices
