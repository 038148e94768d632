#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/platform/wifi_nmcli.hpp"
#include "vexmora/records/target.hpp"

namespace vexmora {

struct WifiTestTiming {
  std::chrono::milliseconds watch{30'000};  // from the end of the connect step
  std::chrono::milliseconds poll{1'000};
};

// Joins ssid with password through a profile made for the test and removed again, then goes
// back to the network the computer was on. Answers the sentence the page shows.
[[nodiscard]] Result<std::string> test_wifi(const std::string& ssid, const std::string& password,
                                            const WifiTestTiming& timing = {});

// Installs a profile for a device's hotspot (WPA2-Personal, password as pass phrase) that stays,
// and connects to it.
[[nodiscard]] Status join_wifi(const std::string& ssid, const std::string& password);

// The network the computer is on, those in range, the saved profiles and the country. Never
// fails: what cannot be read stays empty.
records::WifiScan list_wifi_networks();

// Networks in range by signal, strongest first, then by name bytes; each name once, nameless
// ones left out.
std::vector<std::string> order_nearby_networks(std::vector<ScannedNetwork> entries);

// "en-US", "pt_BR", "zh-Hans-CN" give the upper-case region of two ASCII letters; anything else
// none.
std::optional<std::string> country_from_locale(std::string_view name);

// The country from LANG, else LC_ALL (the part before the first "."), as the environment getter
// reports them; none without either.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> country_from_environment(const EnvLookup& lookup);

}  // namespace vexmora
