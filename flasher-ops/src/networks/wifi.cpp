#include "vexmora/flasher-ops/networks/wifi.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

using Clock = std::chrono::steady_clock;

// How long nmcli stays to see the hotspot's connection through and hand over its pass phrase.
constexpr std::chrono::seconds kJoinWait{30};

std::chrono::seconds whole_seconds_at_least_one(std::chrono::milliseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return std::max(s, std::chrono::seconds(1));
}

// What a failed nmcli run means for the test; the Wi-Fi settings for the card need none of it.
constexpr const char* kNetworkManagerDown =
    "This computer's Wi-Fi cannot be listed or tested because NetworkManager is not running; the "
    "Wi-Fi name and password can still be typed in and written to the card.";
constexpr const char* kNoNmcli =
    "This computer's Wi-Fi cannot be listed or tested without NetworkManager's nmcli; the Wi-Fi "
    "name and password can still be typed in and written to the card.";

// "Failed to run nmcli: " and nmcli's words (or the system's), then what they mean where they
// say that NetworkManager cannot be reached (not running, or no system bus to reach it on) or
// nmcli is not installed.
std::string nmcli_failure(std::string_view said) {
  std::string text = "Failed to run nmcli: " + std::string(said);
  const char* meaning = nullptr;
  if (said.find("NetworkManager is not running") != std::string_view::npos ||
      said.find("Could not create NMClient object") != std::string_view::npos) {
    meaning = kNetworkManagerDown;
  } else if (said == os_error_text(ENOENT)) {
    meaning = kNoNmcli;
  }
  if (meaning == nullptr) return text;
  text += text.ends_with('.') ? " " : ". ";
  return text + meaning;
}

}  // namespace

namespace {

// The one Wi-Fi profile named name that the add just made: the one not there before.
Result<std::string> added_profile(const std::vector<std::string>& before, std::string_view name) {
  auto now = list_saved_profiles();
  if (!now) return fail(now.error());
  for (auto& uuid : wifi_profile_uuids(*now, name))
    if (std::find(before.begin(), before.end(), uuid) == before.end()) return uuid;
  return fail(fmt::format("nmcli does not list the profile {} it has just added", name));
}

}  // namespace

Result<std::string> test_wifi(const std::string& ssid, const std::string& password,
                              const WifiTestTiming& timing) {
  std::optional<std::string> earlier = read_wifi_interfaces().profile;
  // A test that never finished leaves its own profile behind; that is nothing to go back to.
  if (earlier == kWifiTestProfile) earlier.reset();

  std::optional<NmcliSecret> secret;
  if (!password.empty()) {
    auto made = NmcliSecret::psk(password);
    if (!made) return fail("Failed to write a WiFi profile: " + made.error());
    secret.emplace(std::move(*made));
  }

  // A test that never finished leaves its profile behind; only Wi-Fi profiles of that name are
  // ours to remove.
  auto saved = list_saved_profiles();
  if (!saved) return fail(nmcli_failure(saved.error()));
  auto leftovers = wifi_profile_uuids(*saved, kWifiTestProfile);
  for (const auto& uuid : leftovers) (void)delete_profile(uuid);
  auto added = add_test_profile(ssid, password.empty());
  if (!added) return fail(nmcli_failure(added.error()));
  if (added->exit_status != 0) {
    std::string said = added->message();
    if (said.empty())
      return fail(fmt::format("{} refused this computer — check the password.", ssid));
    return fail(fmt::format("{} refused this computer — check the password. ({})", ssid, said));
  }
  auto profile = added_profile(leftovers, kWifiTestProfile);
  if (!profile) return fail(nmcli_failure(profile.error()));

  // nmcli stays while NetworkManager connects, to hand over the key, so the watch counts from
  // the start of the connect step: a test that fails ends a little after the watch.
  auto deadline = Clock::now() + timing.watch;
  // The outcome is not looked at: what the interface shows afterwards decides.
  (void)connect_profile(*profile, secret ? &*secret : nullptr,
                        whole_seconds_at_least_one(timing.watch));
  secret.reset();

  // Only the test's own profile counts: another one on the same network says nothing about
  // this password.
  bool joined = false;
  while (true) {
    WifiInterface now = read_wifi_interfaces();
    if (now.profile == kWifiTestProfile && now.ssid == ssid) {
      joined = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.poll);
  }

  (void)delete_profile(*profile);
  if (earlier) (void)connect_wifi_profile(*earlier, nullptr, std::chrono::seconds(0));

  if (!joined)
    return fail(fmt::format(
        "{} did not accept this computer — check the password, and that the network is in range.",
        ssid));
  if (earlier) return fmt::format("Joined {}, then switched back to {}.", ssid, *earlier);
  return fmt::format("Joined {}.", ssid);
}

Status join_wifi(const std::string& ssid, const std::string& password) {
  auto secret = NmcliSecret::psk(password);
  if (!secret) return fail(secret.error());

  // Only Wi-Fi profiles of that name are replaced, and only once the new one has connected: a
  // wired, VPN or other profile that shares the name stays, and a failed join leaves every
  // profile as it was.
  auto saved = list_saved_profiles();
  if (!saved) return fail(saved.error());
  auto replaced = wifi_profile_uuids(*saved, ssid);
  auto added = add_hotspot_profile(ssid);
  if (!added) return fail(added.error());
  if (added->exit_status != 0) return fail(added->message());
  auto profile = added_profile(replaced, ssid);
  if (!profile) return fail(profile.error());

  auto connected = connect_profile(*profile, &*secret, kJoinWait);
  if (!connected || connected->exit_status != 0) {
    (void)delete_profile(*profile);
    if (!connected) return fail(connected.error());
    return fail(connected->message());
  }
  for (const auto& uuid : replaced) (void)delete_profile(uuid);
  return {};
}

std::vector<std::string> order_nearby_networks(std::vector<ScannedNetwork> entries) {
  std::erase_if(entries,
                [](const ScannedNetwork& e) { return trim_unicode_whitespace(e.name).empty(); });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScannedNetwork& a, const ScannedNetwork& b) {
                     if (a.signal != b.signal) return a.signal > b.signal;
                     return a.name < b.name;
                   });
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (auto& e : entries) {
    if (seen.insert(e.name).second) names.push_back(std::move(e.name));
  }
  return names;
}

std::optional<std::string> country_from_locale(std::string_view name) {
  name = name.substr(0, name.find('@'));
  std::vector<std::string_view> pieces;
  while (true) {
    auto cut = name.find_first_of("_-");
    pieces.push_back(name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view last = pieces.back();
  if (last.size() != 2 || !is_ascii_alpha(last[0]) || !is_ascii_alpha(last[1])) return std::nullopt;
  std::string out(last);
  for (char& c : out) c = static_cast<char>(c & ~0x20);
  return out;
}

std::optional<std::string> country_from_environment(const EnvLookup& lookup) {
  for (const char* variable : {"LANG", "LC_ALL"}) {
    auto value = lookup(variable);
    if (!value || !is_valid_utf8(*value)) continue;
    std::string_view locale = *value;
    return country_from_locale(locale.substr(0, locale.find('.')));
  }
  return std::nullopt;
}

records::WifiScan list_wifi_networks() {
  records::WifiScan scan;
  scan.known = list_wifi_profiles();
  scan.current = read_wifi_interfaces().ssid;
  // Linux has no culture setting apart from the locale, so the environment alone tells.
  scan.country = country_from_environment([](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
  scan.nearby = order_nearby_networks(scan_wifi_networks());
  return scan;
}

}  // namespace vexmora
