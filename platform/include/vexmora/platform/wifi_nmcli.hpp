#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/result.hpp"

// The computer's Wi-Fi through NetworkManager's command-line client. nmcli is started with an
// argument vector (no shell); a password never travels on its command line but in a passwd-file
// held by an unnamed memory file that nmcli reads as kNmcliSecretPath.
namespace vexmora {

inline constexpr const char* kNmcliSecretPath = "/dev/fd/3";

// The profile name the Wi-Fi test adds for the time of one test.
inline constexpr const char* kWifiTestProfile = "vexmora-flasher-test";

// A passwd-file for nmcli with the single line "<key>:<secret>", kept in memory only.
class NmcliSecret {
 public:
  [[nodiscard]] static Result<NmcliSecret> make(std::string_view key, std::string_view secret);
  // The passwd-file for a WPA pass phrase or 64-digit hexadecimal key.
  [[nodiscard]] static Result<NmcliSecret> psk(std::string_view password);

  int fd() const { return fd_.get(); }

 private:
  explicit NmcliSecret(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// The passwd-file line nmcli reads back as exactly secret: it strips blanks around a value and
// reads backslash escapes, so backslashes, blanks and control bytes go as three-digit octal.
std::string nmcli_passwd_line(std::string_view key, std::string_view secret);

struct NmcliRun {
  int exit_status = 0;  // 128 + the signal number when a signal ended it
  std::string out;      // standard output, invalid UTF-8 replaced by U+FFFD
  std::string err;      // standard error, likewise
  // What nmcli said about its outcome: standard error (where it writes its errors), else
  // standard output, white space around it removed.
  std::string message() const;
};

// How long one nmcli run may take (a connect: its own wait and this on top).
inline constexpr std::chrono::milliseconds kNmcliLimit{15'000};

// Runs "nmcli" from the search path with args and waits for it, for at most limit; a run still
// going then is ended, with all it started. Standard input is /dev/null so that nmcli never
// waits at a prompt; the locale is C.UTF-8 so its terse values stay the same on every system.
// With a secret, the child gets it as descriptor 3 and nothing else of ours.
// Error: why nmcli could not be started or awaited, in the system's words, or that it did not
// finish in time.
[[nodiscard]] Result<NmcliRun> run_nmcli(const std::vector<std::string>& args,
                                         const NmcliSecret* secret = nullptr,
                                         std::chrono::milliseconds limit = kNmcliLimit);

// ---- Terse output (-t, escaping on)

// Lines split at line feeds, a carriage return before one dropped; no empty last line.
std::vector<std::string_view> nmcli_lines(std::string_view text);

// One line's fields: fields are separated by ":", and "\:" and "\\" stand for ":" and "\".
std::vector<std::string> split_terse_fields(std::string_view line);

// An SSID-HEX field as text: the bytes, invalid UTF-8 replaced by U+FFFD. None when the field is
// not hexadecimal or names no bytes (hidden networks).
std::optional<std::string> ssid_from_hex(std::string_view hex);

struct WifiDevice {
  std::string device;
  bool connected = false;
  std::string connection;  // the profile in use; empty when none
};
// The first Wi-Fi device of "device status" with fields DEVICE,TYPE,STATE,CONNECTION.
std::optional<WifiDevice> parse_first_wifi_device(std::string_view output);

// The SSID of the access point in use, from "device wifi list" with fields ACTIVE,SSID-HEX.
std::optional<std::string> parse_active_ssid(std::string_view output);

// The Wi-Fi profile names of "connection show" with fields NAME,TYPE, in nmcli's order.
std::vector<std::string> parse_wifi_profiles(std::string_view output);

inline constexpr std::string_view kWifiProfileType = "802-11-wireless";

struct SavedProfile {
  std::string name;
  std::string uuid;
  std::string type;  // kWifiProfileType for Wi-Fi
  bool operator==(const SavedProfile&) const = default;
};
// Every profile of "connection show" with fields NAME,UUID,TYPE, in nmcli's order.
std::vector<SavedProfile> parse_saved_profiles(std::string_view output);

struct ScannedNetwork {
  std::string name;
  std::int64_t signal = 0;
  bool operator==(const ScannedNetwork&) const = default;
};
// One entry per access point of "device wifi list" with fields SSID-HEX,SIGNAL, names trimmed.
std::vector<ScannedNetwork> parse_wifi_networks(std::string_view output);

// ---- What the Wi-Fi commands ask of NetworkManager

struct WifiInterface {
  std::optional<std::string> profile;  // the profile the first Wi-Fi device is connected with
  std::optional<std::string> ssid;     // the network it is connected to
};
// The first Wi-Fi device's connection; empty when there is none, it is not connected, or nmcli
// cannot run.
WifiInterface read_wifi_interfaces();

// Names of the saved Wi-Fi profiles, duplicates kept; empty when nmcli cannot run.
std::vector<std::string> list_wifi_profiles();

// The access points in range (NetworkManager rescans when its list is old); empty when nmcli
// cannot run.
std::vector<ScannedNetwork> scan_wifi_networks();

// Every saved profile, of any type; an error when nmcli cannot tell.
[[nodiscard]] Result<std::vector<SavedProfile>> list_saved_profiles();

// The UUIDs of the Wi-Fi profiles named name; profiles of other types are not looked at.
std::vector<std::string> wifi_profile_uuids(const std::vector<SavedProfile>& profiles,
                                            std::string_view name);

// Removes the one profile with that UUID; the run's outcome.
[[nodiscard]] Result<NmcliRun> delete_profile(const std::string& uuid);

// A saved WPA2-Personal (AES) profile named after the network, connected only on request. Its
// pass phrase is stored by NetworkManager when the first connection hands it over.
[[nodiscard]] Result<NmcliRun> add_hotspot_profile(const std::string& ssid);

// The test's profile: in memory only, for this user only, connected only on request; WPA2
// Personal whose key NetworkManager asks for on every connection and never stores, or open
// when there is no password.
[[nodiscard]] Result<NmcliRun> add_test_profile(const std::string& ssid, bool open);

// Connects the profile named name, handing over the secret when given. nmcli waits up to wait
// for the connection (zero: it does not wait, nor stay to hand over a secret).
[[nodiscard]] Result<NmcliRun> connect_wifi_profile(const std::string& name,
                                                    const NmcliSecret* secret,
                                                    std::chrono::seconds wait);
// The same for the one profile with that UUID.
[[nodiscard]] Result<NmcliRun> connect_profile(const std::string& uuid, const NmcliSecret* secret,
                                               std::chrono::seconds wait);

}  // namespace vexmora
