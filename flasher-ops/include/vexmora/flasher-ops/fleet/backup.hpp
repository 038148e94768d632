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

// The members of a backup document this program reads; the rest belongs to the device.
struct BackupHeader {
  std::optional<std::uint64_t> format;
  std::string hostname;
  std::string created;
  std::optional<json::Value> card;
  static void describe(json::Fields<BackupHeader>& f);
};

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

[[nodiscard]] Result<RestoreChoice> read_restore_choice_value(const json::Value& value);

// The header of a document this program can restore (format 1), or why not.
[[nodiscard]] Result<BackupHeader> check_backup_header(std::string_view document);

// The card summarised for the page: the cloud's own Tang servers left out of the list and
// counted as one in the threshold. An unreadable card is none.
BackupEntry summarize_backup(std::string id, const BackupHeader& header);

// "<slug>-<stamp>" from the hostname and the created text.
std::string backup_slug(std::string_view hostname);
std::string backup_stamp(std::string_view created, std::chrono::system_clock::time_point now);

// Stores the document's bytes unchanged, owner-only and all at once, then keeps the newest five
// of its hostname. A document that could never be restored is refused. The summary is returned
// even when pruning removed the new file itself (`backup_one_drone` tells its callers so).
[[nodiscard]] Result<BackupEntry> save_backup(const std::filesystem::path& dir,
                                              std::string_view document);

// Newest first; files that are not readable backups are left out. Never fails. Temporary files
// left by a save that was killed are removed once they are old.
std::vector<BackupEntry> list_backup_entries(const std::filesystem::path& dir);

// By id: only letters, digits and "-" name a stored backup; anything else, or a missing file,
// is "No backup named {} on this computer".
[[nodiscard]] Result<std::filesystem::path> backup_file_path(const std::filesystem::path& dir,
                                                             std::string_view id);
[[nodiscard]] Result<std::string> read_backup(const std::filesystem::path& dir,
                                              std::string_view id);
Status delete_backup_file(const std::filesystem::path& dir, std::string_view id);

// The document with "sameDrone" set, written compact with every object's members in ascending
// byte order of their names.
[[nodiscard]] Result<std::string> build_restore_file(std::string_view document, bool same_drone);

// The chosen backup's restore text. dir none: the backups folder.
[[nodiscard]] Result<std::string> load_restore_backup(
    const RestoreChoice& choice, const std::optional<std::filesystem::path>& dir = std::nullopt);

// True unless a backup of this hostname (ASCII case ignored) was created less than a day ago.
bool backup_is_due(std::span<const BackupEntry> entries, std::string_view hostname,
                   std::chrono::system_clock::time_point now);

// An RFC 3339 date-time ("T", "t" or a space between date and time) as seconds since the Unix
// epoch and the fraction's nanoseconds; none when it does not read. Every year from 0000 to 9999
// fits.
struct Rfc3339Time {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
std::optional<Rfc3339Time> parse_rfc3339_seconds(std::string_view text);
// The same as a clock time; none also where the clock cannot hold it (beyond about 1678-2262).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// ---- Backing up a device

// The device URLs being backed up, shared by the page's command and the background loop.
struct BackupInFlight {
  std::mutex& mutex;
  std::set<std::string>& urls;
};

// Proof that a URL was entered into the set; releasing (or destroying) it takes the URL out.
class InFlightMark {
 public:
  InFlightMark(BackupInFlight set, std::string url) : set_(set), url_(std::move(url)) {}
  InFlightMark(InFlightMark&& other) noexcept;
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark();
  const std::string& url() const { return url_; }

 private:
  friend void release_backup_in_flight(InFlightMark& mark);
  BackupInFlight set_;
  std::string url_;
  bool held_ = true;
};

std::optional<InFlightMark> mark_backup_in_flight(BackupInFlight set, std::string_view url);
void release_backup_in_flight(InFlightMark& mark);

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
