#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {

// The card a pre-auth key was last written to. Kept for the page, never read here.
struct KeyWrite {
  std::string hostname;
  std::string at;
  bool operator==(const KeyWrite&) const = default;

  static void describe(json::Fields<KeyWrite>& f) {
    f.name("KeyWrite");
    f("hostname", &KeyWrite::hostname);
    f("at", &KeyWrite::at);
  }
};

// The user's settings, kept in settings.json. Every member may be missing; the order here is the
// order of every written form and of the array form.
struct Settings {
  std::optional<std::string> ssid;
  std::optional<std::string> hostname;
  std::string wifi_password;
  std::string control_server;
  std::optional<std::string> authorized_key;
  bool no_wifi = false;
  std::optional<bool> telemetry;
  std::optional<std::string> install_id;
  std::vector<std::string> flashed_hostnames;
  std::vector<std::string> tang_urls;
  std::uint32_t tang_threshold = 0;
  bool tang_cloud = false;
  std::optional<bool> cloud_link;
  std::string auth_key;
  std::optional<KeyWrite> auth_key_written_to;
  std::optional<bool> remote_access;
  bool self_hosted = false;
  std::string headscale_user;
  std::optional<SshMode> ssh_mode;
  std::string device_password;
  bool fight_mode = false;
  bool encryption = false;
  bool use_local_image = false;
  std::optional<std::string> local_image_path;
  std::optional<std::string> board;
  std::optional<bool> background_backups;
  bool operator==(const Settings&) const = default;

  static void describe(json::Fields<Settings>& f) {
    f.name("Settings");
    f("ssid", &Settings::ssid).defaulted();
    f("hostname", &Settings::hostname).defaulted();
    f("wifiPassword", &Settings::wifi_password).defaulted();
    f("controlServer", &Settings::control_server).defaulted();
    f("authorizedKey", &Settings::authorized_key).defaulted();
    f("noWifi", &Settings::no_wifi).defaulted();
    f("telemetry", &Settings::telemetry).defaulted();
    f("installId", &Settings::install_id).defaulted();
    f("flashedHostnames", &Settings::flashed_hostnames).defaulted();
    f("tangUrls", &Settings::tang_urls).defaulted();
    f("tangThreshold", &Settings::tang_threshold).defaulted();
    f("tangCloud", &Settings::tang_cloud).defaulted();
    f("cloudLink", &Settings::cloud_link).defaulted();
    f("authKey", &Settings::auth_key).defaulted();
    f("authKeyWrittenTo", &Settings::auth_key_written_to).defaulted();
    f("remoteAccess", &Settings::remote_access).defaulted();
    f("selfHosted", &Settings::self_hosted).defaulted();
    f("headscaleUser", &Settings::headscale_user).defaulted();
    f("sshMode", &Settings::ssh_mode).defaulted();
    f("devicePassword", &Settings::device_password).defaulted();
    f("fightMode", &Settings::fight_mode).defaulted();
    f("encryption", &Settings::encryption).defaulted();
    f("useLocalImage", &Settings::use_local_image).defaulted();
    f("localImagePath", &Settings::local_image_path).defaulted();
    f("board", &Settings::board).defaulted();
    f("backgroundBackups", &Settings::background_backups).defaulted();
  }
};

// The settings store. The file is the only state: every call reads it again. `folder` is the
// per-user configuration folder; the overloads without it use config_dir().
//
// settings.json holds Wi-Fi and device passwords and keys, so the folder is made 0700 and the
// file written 0600.

// <folder>/settings.json, creating the folder (and missing parents) first.
[[nodiscard]] Result<std::filesystem::path> settings_path();
Result<std::filesystem::path> settings_path(const std::filesystem::path& folder);

// The stored record; the defaults in every member when the file is missing or unreadable in any
// way. Never fails.
Settings load_settings(const std::filesystem::path& path);

// The read_settings command (no lock, writes nothing).
[[nodiscard]] Result<Settings> read_settings();
Result<Settings> read_settings(const std::filesystem::path& folder);

// The update_settings command: merges `patch` (a JSON object of Settings members) into the
// stored record under settings.json.lock and replaces the file by rename. Keeps installId
// exactly while telemetry is true and runs the install-id hook when it makes a new id.
// A settings.json that held something but did not read, and that take_settings_notice has not
// kept already, is first kept whole as settings.json.unreadable-<UTC time> ("Failed to keep
// unreadable settings: " when that fails, and the file stays), told to the event hook as
// "settings_unreadable" and left as a notice for the page (take_settings_notice).
[[nodiscard]] Result<Settings> update_settings(const json::Value& patch);
Result<Settings> update_settings(const std::filesystem::path& folder, const json::Value& patch);

// Run after a save that made a new installId. The application sets it at start-up to mark the
// event log as sent, so that events recorded before the user agreed are never uploaded (the log
// lives above this store). Until one is set, nothing runs.
void set_install_id_hook(std::function<void()> hook);
// Told of what the store did that the event log should hold (an unreadable file kept aside).
// The application sets it at start-up to record the event; until one is set, nothing is told.
void set_settings_event_hook(
    std::function<void(std::string_view event, const json::Value& props)> hook);

// True only when backgroundBackups is true (false also when the folder is unavailable).
bool background_backups_enabled();
bool background_backups_enabled(const std::filesystem::path& folder);

// The installId when telemetry is true and the id is a non-empty text.
std::optional<std::string> telemetry_install_id();
std::optional<std::string> telemetry_install_id(const std::filesystem::path& folder);

// Once for each unreadable file: "Earlier settings could not be read; they were kept in <path>."
// Left by an update that kept one, or found now: a settings.json that held something but does
// not read and has no kept copy yet is kept (as an update keeps it, and told to the event hook)
// without being changed. Nothing otherwise, and nothing on later calls. When no copy can be
// made: "Earlier settings in <settings.json> could not be read, and no copy of them could be
// kept: <cause>."
std::optional<std::string> take_settings_notice();
std::optional<std::string> take_settings_notice(const std::filesystem::path& folder);

// The command answers: the record written compactly.
std::string write_settings(const Settings& settings);

}  // namespace vexmora
