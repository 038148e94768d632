#pragma once

// What only backup.cpp and its tests use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {

// The members of a backup document this program reads; the rest belongs to the device.
struct BackupHeader {
  std::optional<std::uint64_t> format;
  std::string hostname;
  std::string created;
  std::optional<json::Value> card;
  static void describe(json::Fields<BackupHeader>& f);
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

// The last part of the id of a backup fetched from this URL: "src" and 16 hex digits of the URL's
// SHA-256. Ids of older backups end in their stamp's digits, so the two never meet.
std::string backup_source_tag(std::string_view url);

// Stores the document's bytes unchanged, owner-only and all at once, under its source, then keeps
// the newest five from that source. Refused, with nothing stored or removed: a document that
// could never be restored, one that names another host than the source's, one dated more than a
// day ahead of `now`, and one that would take the folder past its limit. When five newer backups
// of the source are kept, nothing is written and the summary is still returned
// (`backup_one_drone` tells its callers so).
[[nodiscard]] Result<BackupEntry> save_backup(
    const std::filesystem::path& dir, std::string_view document, const BackupSource& source,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// By id: only letters, digits and "-" name a stored backup; anything else, or a missing file,
// is "No backup named {} on this computer".
[[nodiscard]] Result<std::filesystem::path> backup_file_path(const std::filesystem::path& dir,
                                                             std::string_view id);
[[nodiscard]] Result<std::string> read_backup(const std::filesystem::path& dir,
                                              std::string_view id);

// The document with "sameDrone" set, written compact with every object's members in ascending
// byte order of their names.
[[nodiscard]] Result<std::string> build_restore_file(std::string_view document, bool same_drone);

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

}  // namespace vexmora
