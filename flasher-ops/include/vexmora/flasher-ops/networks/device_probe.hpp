#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a device answers "ok" on its "/healthz" route, and at which address.
namespace vexmora::devices {

inline constexpr std::chrono::milliseconds kProbeOneTimeout{8'000};
inline constexpr std::chrono::milliseconds kProbeEachTimeout{5'000};
// A healthy device answers "ok"; anything much longer is not that.
inline constexpr std::size_t kHealthzAnswerLimit = 64;

// Every candidate at once; the first to answer gives the address, the rest are dropped.
std::optional<std::string> probe_device_url(std::string_view url, std::chrono::milliseconds limit);

// The URLs, in input order, whose device answered; all probed at once, 5 s each.
std::vector<std::string> probe_device_urls(const std::vector<std::string>& urls);

}  // namespace vexmora::devices
