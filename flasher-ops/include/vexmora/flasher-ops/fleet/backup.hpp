#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/records/record.hpp"

// Device backups on this computer: one JSON file per backup in the backups folder, stored as the
// device sent it. Nothing is kept in memory; every call reads the folder afresh.
namespace vexmora {

inline constexpr std::uint64_t kBackupFormat = 1;
inline constexpr std::size_t kBackupsKeptPerHostname = 5;
inline constexpr std::chrono::seconds kBackupDueWindow{86'400};
// A device's backup is its settings: a few KiB. Anything this large is not one, and reading on
// would let one device fill this computer's memory.
inline constexpr std::size_t kBackupBodyLimit = 8 * 1024 * 1024;
// The whole exchange with one device; a device that trickles its answer cannot hold the cycle
// (and its in-flight mark) for longer.
inline constexpr std::chrono::seconds kBackupRequestLimit{180};

inline constexpr std::string_view kNotABackupText = "This isn't an Vexmora backup";
inline constexpr std::string_view kBackupInFlightText =
    "This drone is already being backed up — wait for it to finish";

struct CardEncryption {
  std::uint32_t threshold = 0;
  std::vector<std::string> tang_urls;
  bool cloud = false;  // some of the card's Tang servers are the cloud's
  bool operator==(const CardEncryption&) const = default;
  static void describe(json::Fields<CardEncryption>& f);
};

struct Card {
  bool fight_mode = false;
  bool password_login = false;
  std::optional<CardEncryption> encryption;
  std::string control_server;
  bool tailnet_node = false;
  bool operator==(const Card&) const = default;
  static void describe(json::Fields<Card>& f);
};

// The summary of one stored backup.
struct BackupEntry {
  std::string id;
  std::string hostname;
  std::string created;
  std::optional<Card> card;
  bool operator==(const BackupEntry&) const = default;
  static void describe(json::Fields<BackupEntry>& f);
};

std::string write_backup_entry(const BackupEntry& entry);
std::string write_backup_entries(const std::vector<BackupEntry>& entries);

// The restore part of a flash request.
struct RestoreChoice {
  std::string backup;  // the stored backup's id
  bool same_drone = false;
  bool operator==(const RestoreChoice&) const = default;
  static void describe(json::Fields<RestoreChoice>& f);
};

// Newest first; files that are not readable backups are left out. Never fails. Temporary files
// left by a save that was killed are removed once they are old.
std::vector<BackupEntry> list_backup_entries(const std::filesystem::path& dir);

// By id: only letters, digits and "-" name a stored backup; anything else, or a missing file,
// is "No backup named {} on this computer".
Status delete_backup_file(const std::filesystem::path& dir, std::string_view id);

// The chosen backup's restore text. dir none: the backups folder.
[[nodiscard]] Result<std::string> load_restore_backup(
    const RestoreChoice& choice, const std::optional<std::filesystem::path>& dir = std::nullopt);

// True unless a backup of this hostname (ASCII case ignored) was created less than a day ago.
bool backup_is_due(std::span<const BackupEntry> entries, std::string_view hostname,
                   std::chrono::system_clock::time_point now);

// ---- Backing up a device

// The device URLs being backed up, shared by the page's command and the background loop.
struct BackupInFlight {
  std::mutex& mutex;
  std::set<std::string>& urls;
};

// Fetches url + "/api/backup" and stores it; refused at once while the URL is being backed up.
// A backup that its own pruning removed (the device's clock is behind) is a failure, and the URL
// is remembered as backed up for a day so that the loop does not fetch it again every cycle.
[[nodiscard]] Result<BackupEntry> backup_one_drone(
    const std::filesystem::path& dir, BackupInFlight in_flight, std::string_view url,
    std::chrono::milliseconds limit = kBackupRequestLimit);

// Whether a backup of this URL was fetched and discarded as too old within the last day.
[[nodiscard]] bool backup_recently_discarded(std::string_view url);

std::vector<BackupEntry> keep_saved_entries(std::vector<Result<BackupEntry>> results);

}  // namespace vexmora
