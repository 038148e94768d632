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
#include "vexmora/records/tailnet_local.hpp"

// Device backups on this computer: one JSON file per backup in the backups folder, stored as the
// device sent it. Nothing is kept in memory; every call reads the folder afresh.
namespace vexmora {

inline constexpr std::uint64_t kBackupFormat = 1;
// Per device a backup came from: its own newest five, whoever else names its hostname.
inline constexpr std::size_t kBackupsKeptPerSource = 5;
inline constexpr std::chrono::seconds kBackupDueWindow{86'400};
// A device's backup is its settings: a few KiB. Anything this large is not one, and reading on
// would let one device fill this computer's memory.
inline constexpr std::size_t kBackupBodyLimit = 8 * 1024 * 1024;
// The whole exchange with one device; a device that trickles its answer cannot hold the cycle
// (and its in-flight mark) for longer.
inline constexpr std::chrono::seconds kBackupRequestLimit{180};
// The backups of the whole folder (other files do not count), shared evenly between the
// devices that keep backups here: with five devices each may keep 25 MiB, with a thousand a
// device's few KiB of settings still fit. Every listing reads all of it.
inline constexpr std::uint64_t kBackupsFolderLimit = 128 * 1024 * 1024;
// What the loop fetches from one device and then does not keep, per day: a device whose answers
// are refused is asked again every pass, but one sending 8 MiB answers only twice a day.
inline constexpr std::uint64_t kRefusedBytesPerDay = 16 * 1024 * 1024;
// A backup dated further ahead of this computer's clock would list as the newest for years.
inline constexpr std::chrono::hours kBackupClockAllowance{24};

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
  // The DNS name of the tailnet peer it was fetched from; none for a backup stored before
  // backups named their sender.
  std::optional<std::string> source{};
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

// The device a backup is fetched from: the URL this computer asked, and the host name the
// tailnet gives that peer. A backup is kept under the URL and must name that host.
struct BackupSource {
  std::string url;
  std::string host_name;
};

// The peer that a device URL ("http://" and its DNS name) names among the tailnet's peers.
std::optional<BackupSource> find_backup_source(std::string_view url,
                                               const std::vector<records::TailnetPeer>& peers);

// A stored backup with what the store knows beside its summary.
struct StoredBackup {
  BackupEntry entry;
  std::string source;  // the tag of the URL it was fetched from; empty for older backups
  std::chrono::system_clock::time_point received;  // when its file was written
  std::uint64_t size = 0;
};

// Newest first; files that are not readable backups are left out. Never fails. Temporary files
// left by a save that was killed are removed once they are old.
std::vector<StoredBackup> list_stored_backups(const std::filesystem::path& dir);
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
// The same rule keyed as the store keys: true unless a backup from this source was created or
// received less than a day ago. Older backups, which name no source, count by their hostname.
bool backup_is_due(std::span<const StoredBackup> stored, const BackupSource& source,
                   std::chrono::system_clock::time_point now);

// ---- Backing up a device

// The device URLs being backed up, shared by the page's command and the background loop.
struct BackupInFlight {
  std::mutex& mutex;
  std::set<std::string>& urls;
};

// Fetches the source's url + "/api/backup" and stores it under that source; refused at once
// while the URL is being backed up. A backup that was fetched but not kept (it names another
// host, is dated ahead of this computer's clock or older than the five kept, or is larger than
// its share of the folder) is a failure, and its bytes count against the source's
// kRefusedBytesPerDay.
[[nodiscard]] Result<BackupEntry> backup_one_drone(
    const std::filesystem::path& dir, BackupInFlight in_flight, const BackupSource& source,
    std::chrono::milliseconds limit = kBackupRequestLimit);

// Whether the answers of this URL that were fetched and not kept in the last day reached
// kRefusedBytesPerDay: the loop leaves it until the day is over.
[[nodiscard]] bool backup_refusals_spent(std::string_view url);

std::vector<BackupEntry> keep_saved_entries(std::vector<Result<BackupEntry>> results);

}  // namespace vexmora
