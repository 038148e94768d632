#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

// One probe of a candidate, as probe_healthz; tests put failing ones in its place.
using ProbeOne =
    std::function<Result<std::string>(const std::string& candidate, std::chrono::milliseconds limit,
                                      const std::atomic<bool>* cancel)>;

// All candidates probed at once, each on a task of its own: the earliest candidate in the list
// among those that answered by the time one did; none when none answered. A probe that panics
// has not answered.
std::optional<std::string> race_probes(const std::vector<std::string>& candidates,
                                       std::chrono::milliseconds limit, const ProbeOne& probe);

// The URLs, in input order, that probe answered, all probed at once, each on a task of its own.
using ProbeUrl = std::function<std::optional<std::string>(const std::string& url)>;
std::vector<std::string> probe_urls(const std::vector<std::string>& urls, const ProbeUrl& probe);

}  // namespace vexmora::devices
