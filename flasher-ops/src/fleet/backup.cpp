// The drones' backups on this computer: fetched and saved in their folder, listed, deleted, due
// again after a day, and the restore file built from one.
#include "vexmora/flasher-ops/fleet/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fleet/backup_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/rfc3339.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace fs = std::filesystem;

void BackupHeader::describe(json::Fields<BackupHeader>& f) {
  f.name("Header");
  f("format", &BackupHeader::format).defaulted();
  f("hostname", &BackupHeader::hostname).defaulted();
  f("created", &BackupHeader::created).defaulted();
  f("card", &BackupHeader::card).defaulted();
}

void CardEncryption::describe(json::Fields<CardEncryption>& f) {
  f.name("CardEncryption");
  f("threshold", &CardEncryption::threshold);
  f("tangUrls", &CardEncryption::tang_urls);
  f("cloud", &CardEncryption::cloud);
}

void Card::describe(json::Fields<Card>& f) {
  f.name("Card");
  f("fightMode", &Card::fight_mode);
  f("passwordLogin", &Card::password_login);
  f("encryption", &Card::encryption);
  f("controlServer", &Card::control_server);
  f("tailnetNode", &Card::tailnet_node);
}

void BackupEntry::describe(json::Fields<BackupEntry>& f) {
  f.name("BackupEntry");
  f("id", &BackupEntry::id);
  f("hostname", &BackupEntry::hostname);
  f("created", &BackupEntry::created);
  f("card", &BackupEntry::card);
  f("source", &BackupEntry::source).defaulted();
}

void RestoreChoice::describe(json::Fields<RestoreChoice>& f) {
  f.name("RestoreChoice");
  f("backup", &RestoreChoice::backup);
  f("sameDrone", &RestoreChoice::same_drone);
}

namespace {

// The card as a stored document gives it: "cloud" is never read, the summary works it out.
struct StoredEncryption {
  std::uint32_t threshold = 0;
  std::vector<std::string> tang_urls;
  static void describe(json::Fields<StoredEncryption>& f) {
    f.name("CardEncryption");
    f("threshold", &StoredEncryption::threshold).defaulted();
    f("tangUrls", &StoredEncryption::tang_urls).defaulted();
  }
};

struct StoredCard {
  bool fight_mode = false;
  bool password_login = false;
  std::optional<StoredEncryption> encryption;
  std::string control_server;
  bool tailnet_node = false;
  static void describe(json::Fields<StoredCard>& f) {
    f.name("Card");
    f("fightMode", &StoredCard::fight_mode).defaulted();
    f("passwordLogin", &StoredCard::password_login).defaulted();
    f("encryption", &StoredCard::encryption).defaulted();
    f("controlServer", &StoredCard::control_server).defaulted();
    f("tailnetNode", &StoredCard::tailnet_node).defaulted();
  }
};

std::string no_backup_named(std::string_view id) {
  return fmt::format("No backup named {} on this computer", id);
}

// A regular file's bytes. A symbolic link is not followed (it may point out of the folder) and
// a FIFO or device placed in the folder does not block the reader.
Result<std::string> read_regular_file(const fs::path& path, struct stat* status = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  struct stat own{};
  struct stat& st = status ? *status : own;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string bytes;
  if (Status read = read_to_end(fd.get(), bytes); !read) return fail(read.error());
  return bytes;
}

// Backups may hold keys and passwords: the folder is the owner's alone.
Status make_backups_folder(const fs::path& dir) {
  auto failed = [&dir](int code) {
    return fail(fmt::format("Failed to create {}: {}", dir.string(), os_error_text(code)));
  };
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
    return failed(errno);
  return {};
}

// Written under a temporary name and renamed into place, so a reader never sees half a backup
// and a failed write leaves the earlier file of that name as it was.
Status write_backup_file(const fs::path& dir, const fs::path& path, std::string_view bytes) {
  const fs::path temp = dir / ("." + path.filename().string() + "." + random_hex(8) + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return fail(fmt::format("Failed to create {}: {}", path.string(), last_os_error()));
  }
  Status wrote = write_all(fd.get(), bytes);
  if (wrote && ::fsync(fd.get()) != 0) wrote = fail(last_os_error());
  if (Status closed = fd.close(); !closed && wrote) wrote = closed;
  if (!wrote) {
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), wrote.error()));
  }
  // rename replaces a symbolic link at the path itself, never what it points to.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string cause = last_os_error();
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to create {}: {}", path.string(), cause));
  }
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.valid()) {
    ::fsync(dfd.get());
  }
  return {};
}

bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_hex_digit(c) && !is_ascii_upper(c); });
}

// A save's temporary file: "." + "<name>.json" (or "<tag>.source") + "." + 16 hex digits +
// ".tmp".
bool is_our_temporary_name(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::size_t kHex = 16;
  if (!name.starts_with('.') || !name.ends_with(kTail)) return false;
  name.remove_suffix(kTail.size());
  if (name.size() < kHex + 1 || name[name.size() - kHex - 1] != '.') return false;
  if (!is_hex_text(name.substr(name.size() - kHex))) return false;
  name.remove_suffix(kHex + 1);
  return (name.size() > 1 + 5 && name.ends_with(".json")) ||
         (name.size() > 1 + 7 && name.ends_with(".source"));
}

// A save writes its temporary file and renames it within moments; one older than this was left
// by a save that was killed.
constexpr std::chrono::minutes kStaleTemporaryAge{10};

void clear_stale_temporary_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_our_temporary_name(path.filename().string())) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - modified >= kStaleTemporaryAge) ::unlink(path.c_str());
  }
}

// The tag an id ends in ("-src" and 16 hex digits), or empty for an id of the older layout.
std::string source_of_id(std::string_view id) {
  constexpr std::size_t kTag = 3 + 16;
  if (id.size() <= kTag || id[id.size() - kTag - 1] != '-') return "";
  std::string_view tag = id.substr(id.size() - kTag);
  if (!tag.starts_with("src") || !is_hex_text(tag.substr(3))) return "";
  return std::string(tag);
}

// Beside a source's backups, "<tag>.source" holds the URL they were fetched from: the tag is a
// digest of it, so the page could not name the sender otherwise.
fs::path source_file_path(const fs::path& dir, std::string_view tag) {
  return dir / (std::string(tag) + ".source");
}

// What the page shows of a device URL: its DNS name.
std::string source_name(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url);
}

// The DNS name the tag stands for, when its file is there and agrees with the tag.
std::optional<std::string> read_source_name(const fs::path& dir, std::string_view tag) {
  constexpr std::size_t kLongestUrl = 7 + 253;
  struct stat st{};
  if (::lstat(source_file_path(dir, tag).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kLongestUrl)
    return std::nullopt;
  auto url = read_regular_file(source_file_path(dir, tag));
  if (!url || backup_source_tag(*url) != tag || !is_valid_utf8(*url)) return std::nullopt;
  return source_name(*url);
}

// A source without backups left needs no name.
void forget_unused_source(const fs::path& dir, std::string_view tag) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".json") && source_of_id(name.substr(0, name.size() - 5)) == tag) return;
  }
  ::unlink(source_file_path(dir, tag).c_str());
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

// Who a stored backup's share of the folder belongs to: its source, or for a backup stored
// before backups named their sender, its hostname.
std::string share_key(const StoredBackup& stored) {
  if (!stored.source.empty()) return stored.source;
  std::string key = "host:";
  for (char c : stored.entry.hostname) key.push_back(ascii_lower(c));
  return key;
}

// The listing's order: "created" descending, byte by byte, then the id ascending.
bool lists_before(const BackupEntry& a, const BackupEntry& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.id < b.id;
}

// A created text that would list ahead of a backup made a day from now. One that does not read
// as a date is judged by the text alone, since the listing orders by the text.
bool dated_ahead(std::string_view created, std::chrono::system_clock::time_point now) {
  const auto limit = now + kBackupClockAllowance;
  if (auto parsed = parse_rfc3339_instant(created)) {
    return parsed->seconds >
           std::chrono::floor<std::chrono::seconds>(limit.time_since_epoch()).count();
  }
  return created >
         std::string_view(format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(limit)));
}

// One save at a time in this process: the folder's limit and the five kept per source are
// decided on what is stored, and two saves must not both take the last room.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string write_backup_entry(const BackupEntry& entry) {
  return json::write(entry);
}

std::string write_backup_entries(const std::vector<BackupEntry>& entries) {
  return json::write(entries);
}

Result<RestoreChoice> read_restore_choice_value(const json::Value& value) {
  auto read = json::from_value<RestoreChoice>(value);
  if (!read) return fail(read.error().display());
  return *read;
}

Result<BackupHeader> check_backup_header(std::string_view document) {
  auto header = json::read<BackupHeader>(document);
  if (!header) return fail(std::string(kNotABackupText));
  if (!header->format) return fail(fmt::format("{} — it names no format", kNotABackupText));
  if (*header->format != kBackupFormat) {
    return fail(fmt::format(
        "This backup is format {} and this Flasher reads only format {} — update the Flasher",
        *header->format, kBackupFormat));
  }
  return std::move(*header);
}

BackupEntry summarize_backup(std::string id, const BackupHeader& header) {
  BackupEntry entry{.id = std::move(id),
                    .hostname = header.hostname,
                    .created = header.created,
                    .card = std::nullopt,
                    .source = std::nullopt};
  if (!header.card) return entry;
  auto stored = json::from_value<StoredCard>(*header.card);
  if (!stored) return entry;
  Card card{.fight_mode = stored->fight_mode,
            .password_login = stored->password_login,
            .encryption = std::nullopt,  // below
            .control_server = stored->control_server,
            .tailnet_node = stored->tailnet_node};
  if (stored->encryption) {
    const std::string prefix = cloud_api_base() + "/v1/tang/";
    CardEncryption enc;
    for (const std::string& url : stored->encryption->tang_urls) {
      if (trim_unicode_whitespace(url).starts_with(prefix)) {
        enc.cloud = true;
      } else {
        enc.tang_urls.push_back(url);
      }
    }
    // The cloud's servers count as one share between them.
    std::uint64_t shares = enc.tang_urls.size() + (enc.cloud ? 1 : 0);
    enc.threshold =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(stored->encryption->threshold, shares));
    card.encryption = std::move(enc);
  }
  entry.card = std::move(card);
  return entry;
}

std::string backup_slug(std::string_view hostname) {
  std::string slug;
  for (char c : hostname) {
    char l = ascii_lower(c);
    if (is_ascii_lower(l) || is_ascii_digit(l) || l == '-') slug.push_back(l);
  }
  std::size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return "drone";
  std::size_t end = slug.find_last_not_of('-');
  return slug.substr(start, end - start + 1);
}

std::string backup_stamp(std::string_view created, std::chrono::system_clock::time_point now) {
  std::string stamp;
  for (char c : created)
    if (is_ascii_digit(c)) stamp.push_back(c);
  if (!stamp.empty()) return stamp;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return "";
  return std::to_string(seconds);
}

std::string backup_source_tag(std::string_view url) {
  Sha256 hash;
  hash.update(std::span<const char>(url.data(), url.size()));
  return "src" + hash.finish_hex().substr(0, 16);
}

std::optional<BackupSource> find_backup_source(std::string_view url,
                                               const std::vector<records::TailnetPeer>& peers) {
  for (const auto& peer : peers)
    if ("http://" + peer.dns_name == url) return BackupSource{std::string(url), peer.host_name};
  return std::nullopt;
}

Result<BackupEntry> save_backup(const fs::path& dir, std::string_view document,
                                const BackupSource& source,
                                std::chrono::system_clock::time_point now) {
  auto header = check_backup_header(document);
  if (!header) return fail(header.error());
  // Kept only what a restore can use: a document the restore cannot read (nesting beyond the
  // reader's limit, say) would otherwise be listed and count among the five kept.
  if (auto restorable = build_restore_file(document, false); !restorable)
    return fail(restorable.error());
  // The page offers a backup as the backup of the host it names: a device may only send its own.
  if (!equals_ascii_ci(header->hostname, source.host_name)) {
    return fail(fmt::format("{} sent {} — only a drone's own backups are kept", source.host_name,
                            header->hostname.empty()
                                ? "a backup that names no drone"
                                : fmt::format("a backup of {}", header->hostname)));
  }
  if (dated_ahead(header->created, now)) {
    return fail(fmt::format(
        "The drone's backup is dated {}, more than a day ahead of this computer's clock — it was "
        "not saved. Check the date on the drone and on this computer",
        header->created));
  }
  const std::string tag = backup_source_tag(source.url);
  std::string id =
      backup_slug(header->hostname) + "-" + backup_stamp(header->created, now) + "-" + tag;
  const fs::path path = dir / (id + ".json");
  BackupEntry entry = summarize_backup(std::move(id), *header);

  std::lock_guard lock(save_mutex());
  if (Status made = make_backups_folder(dir); !made) return fail(made.error());
  // The source's own backups with the new one among them, newest first; a stored backup of the
  // same name is replaced. Beside them, what every other source keeps, by share.
  std::vector<StoredBackup> own;
  std::map<std::string, std::vector<StoredBackup>> others;  // each newest first
  std::uint64_t total = 0;
  for (StoredBackup& stored : list_stored_backups(dir)) {
    if (stored.source == tag) {
      if (stored.entry.id != entry.id) own.push_back(std::move(stored));
      continue;
    }
    total += stored.size;
    others[share_key(stored)].push_back(std::move(stored));
  }
  auto at = std::find_if(own.begin(), own.end(), [&](const StoredBackup& stored) {
    return lists_before(entry, stored.entry);
  });
  const auto place = static_cast<std::size_t>(at - own.begin());
  // Five newer backups of this source are kept: writing this one would only remove it again.
  if (place >= kBackupsKeptPerSource) return entry;

  // Each source keeps at most an even share of the folder, so that no set of others can crowd a
  // device out. Over its share, a source's oldest go first, never the new one.
  const std::uint64_t share = kBackupsFolderLimit / (others.size() + 1);
  std::vector<std::string> dropped;
  std::uint64_t own_bytes = document.size();
  std::size_t own_kept = 1;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const bool fits = own_kept < kBackupsKeptPerSource && own_bytes + own[i].size <= share;
    if (!fits && i >= place) {
      for (std::size_t j = i; j < own.size(); ++j) dropped.push_back(own[j].entry.id);
      break;
    }
    own_bytes += own[i].size;
    ++own_kept;
  }
  if (own_bytes > share) {
    return fail(fmt::format(
        "The drone's backup of {} does not fit its share of the backups folder ({} while {} drones "
        "keep backups on this computer) — it was not saved",
        mib(document.size()), mib(share), others.size() + 1));
  }
  total += own_bytes;
  // The folder past its limit: the sources furthest over their share give way, oldest first.
  // Every source at or below its share keeps all of it.
  std::vector<std::string> evicted;
  std::map<std::string, std::uint64_t> used;
  for (const auto& [key, list] : others)
    for (const StoredBackup& stored : list) used[key] += stored.size;
  while (total > kBackupsFolderLimit) {
    auto most = std::max_element(used.begin(), used.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == used.end() || most->second <= share) break;  // cannot happen: the shares add up
    std::vector<StoredBackup>& list = others[most->first];
    evicted.push_back(list.back().entry.id);
    total -= list.back().size;
    most->second -= list.back().size;
    list.pop_back();
  }

  // The sender's name goes first: a backup listed without it would pass for an older one.
  const fs::path name_path = source_file_path(dir, tag);
  std::error_code ec;
  const bool named_before = fs::exists(name_path, ec);
  if (Status named = write_backup_file(dir, name_path, source.url); !named)
    return fail(named.error());
  if (Status wrote = write_backup_file(dir, path, document); !wrote) {
    if (!named_before) ::unlink(name_path.c_str());
    return fail(wrote.error());
  }
  for (const std::string& old : dropped) (void)delete_backup_file(dir, old);
  for (const std::string& old : evicted) (void)delete_backup_file(dir, old);
  entry.source = source_name(source.url);
  return entry;
}

namespace {

// What a listing read of one file, with the file's identity when it was read. Saved backups are
// written whole under a new name and renamed into place, so a file with the same inode, size and
// change time is the one already read: the folder holds up to 128 MiB of documents, and every
// save lists it.
struct ReadSummary {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;
  time_t modified = 0;
  std::optional<BackupEntry> entry;  // none: not a backup
};

std::int64_t changed_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

bool same_file(const ReadSummary& read, const struct stat& st) {
  return read.device == st.st_dev && read.inode == st.st_ino && read.size == st.st_size &&
         read.changed_ns == changed_ns(st);
}

std::mutex summaries_mutex;
std::map<std::string, ReadSummary> summaries;  // by the file's path

// The summary of one backup file, read again only when the file changed.
std::optional<ReadSummary> summary_of(const fs::path& path, std::string_view id) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(summaries_mutex);
    auto known = summaries.find(path.string());
    if (known != summaries.end() && same_file(known->second, st)) return known->second;
  }
  auto bytes = read_regular_file(path, &st);
  if (!bytes) return std::nullopt;
  ReadSummary read{.device = st.st_dev,
                   .inode = st.st_ino,
                   .size = st.st_size,
                   .changed_ns = changed_ns(st),
                   .modified = st.st_mtime,
                   .entry = std::nullopt};
  if (auto header = check_backup_header(*bytes))
    read.entry = summarize_backup(std::string(id), *header);
  std::lock_guard lock(summaries_mutex);
  summaries.insert_or_assign(path.string(), read);
  return read;
}

// Forgets the files of dir that its listing no longer found.
void forget_summaries(const fs::path& dir, const std::set<std::string>& seen) {
  const std::string prefix = (dir / "").string();
  std::lock_guard lock(summaries_mutex);
  for (auto it = summaries.lower_bound(prefix);
       it != summaries.end() && it->first.starts_with(prefix);) {
    it = seen.contains(it->first) ? std::next(it) : summaries.erase(it);
  }
}

}  // namespace

std::vector<StoredBackup> list_stored_backups(const fs::path& dir) {
  clear_stale_temporary_files(dir);
  std::vector<StoredBackup> stored;
  std::set<std::string> seen;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return stored;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string id = name.substr(0, dot);
    if (!is_valid_utf8(id)) continue;
    auto read = summary_of(it->path(), id);
    if (!read) continue;
    seen.insert(it->path().string());
    if (!read->entry) continue;
    stored.push_back({.entry = std::move(*read->entry),
                      .source = source_of_id(id),
                      .received = std::chrono::system_clock::from_time_t(read->modified),
                      .size = static_cast<std::uint64_t>(read->size)});
  }
  forget_summaries(dir, seen);
  std::map<std::string, std::optional<std::string>> names;
  for (StoredBackup& s : stored) {
    if (s.source.empty()) continue;
    auto known = names.find(s.source);
    if (known == names.end())
      known = names.emplace(s.source, read_source_name(dir, s.source)).first;
    s.entry.source = known->second;
  }
  std::stable_sort(stored.begin(), stored.end(), [](const StoredBackup& a, const StoredBackup& b) {
    return lists_before(a.entry, b.entry);
  });
  return stored;
}

std::vector<BackupEntry> list_backup_entries(const fs::path& dir) {
  std::vector<BackupEntry> entries;
  for (StoredBackup& stored : list_stored_backups(dir)) entries.push_back(std::move(stored.entry));
  return entries;
}

Result<fs::path> backup_file_path(const fs::path& dir, std::string_view id) {
  // The id becomes a file name: only letters, digits and "-" can never leave the folder.
  bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return is_ascii_lower(ascii_lower(c)) || is_ascii_digit(c) || c == '-';
  });
  if (!ok) return fail(no_backup_named(id));
  return dir / (std::string(id) + ".json");
}

Result<std::string> read_backup(const fs::path& dir, std::string_view id) {
  auto path = backup_file_path(dir, id);
  if (!path) return fail(path.error());
  auto bytes = read_regular_file(*path);
  if (!bytes) return fail(no_backup_named(id));
  return std::move(*bytes);
}

Status delete_backup_file(const fs::path& dir, std::string_view id) {
  auto path = backup_file_path(dir, id);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0) return fail(no_backup_named(id));
  if (std::string tag = source_of_id(id); !tag.empty()) forget_unused_source(dir, tag);
  return {};
}

Result<std::string> build_restore_file(std::string_view document, bool same_drone) {
  auto header = check_backup_header(document);
  if (!header) return fail(header.error());
  auto parsed = json::parse(document);
  if (!parsed || !parsed->is_object()) return fail(std::string(kNotABackupText));
  json::Value doc = std::move(*parsed);
  doc["sameDrone"] = same_drone;
  // The generic value keeps its members in ascending byte order at every level.
  json::Writer w;
  w.value(doc);
  return w.take();
}

Result<std::string> load_restore_backup(const RestoreChoice& choice,
                                        const std::optional<fs::path>& dir) {
  fs::path folder;
  if (dir) {
    folder = *dir;
  } else {
    auto found = backups_dir();
    if (!found) return fail(found.error());
    folder = *found;
  }
  auto bytes = read_backup(folder, choice.backup);
  if (!bytes) return fail(bytes.error());
  return build_restore_file(*bytes, choice.same_drone);
}

namespace {

// Whole seconds from `then` to `now`, rounded down; a time ahead of `now` is negative. In seconds
// and nanoseconds apart: a date centuries away must not overflow the clock's units.
std::int64_t seconds_since(const Rfc3339Instant& then, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto now_ns = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - now_secs).count());
  std::int64_t secs = now_secs.count() - then.seconds;
  if (now_ns - then.nanos < 0) --secs;
  return secs;
}

bool created_within_day(const BackupEntry& entry, std::chrono::system_clock::time_point now) {
  auto created = parse_rfc3339_instant(entry.created);
  return created && seconds_since(*created, now) < kBackupDueWindow.count();
}

}  // namespace

bool backup_is_due(std::span<const BackupEntry> entries, std::string_view hostname,
                   std::chrono::system_clock::time_point now) {
  return std::none_of(entries.begin(), entries.end(), [&](const BackupEntry& entry) {
    return equals_ascii_ci(entry.hostname, hostname) && created_within_day(entry, now);
  });
}

bool backup_is_due(std::span<const StoredBackup> stored, const BackupSource& source,
                   std::chrono::system_clock::time_point now) {
  const std::string tag = backup_source_tag(source.url);
  const auto allowance = std::chrono::duration_cast<std::chrono::seconds>(kBackupClockAllowance);
  for (const StoredBackup& s : stored) {
    if (s.source.empty()) {
      if (equals_ascii_ci(s.entry.hostname, source.host_name) && created_within_day(s.entry, now))
        return false;
      continue;
    }
    if (s.source != tag) continue;
    // Received as well as created: a backup dated by a wrong clock still makes its device wait
    // a day. A time far ahead (this computer's clock went back since) holds nothing up.
    auto created = parse_rfc3339_instant(s.entry.created);
    if (created) {
      std::int64_t age = seconds_since(*created, now);
      if (age < kBackupDueWindow.count() && age >= -allowance.count()) return false;
    }
    auto received = now - s.received;
    if (received < kBackupDueWindow && received >= -allowance) return false;
  }
  return true;
}

// ---- Backing up a device

InFlightMark::InFlightMark(InFlightMark&& other) noexcept
    : set_(other.set_), url_(std::move(other.url_)), held_(other.held_) {
  other.held_ = false;
}

InFlightMark::~InFlightMark() {
  release_backup_in_flight(*this);
}

std::optional<InFlightMark> mark_backup_in_flight(BackupInFlight set, std::string_view url) {
  try {
    std::lock_guard lock(set.mutex);
    if (!set.urls.emplace(url).second) return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;  // a set that cannot be locked admits nobody
  }
  return std::optional<InFlightMark>(std::in_place, set, std::string(url));
}

void release_backup_in_flight(InFlightMark& mark) {
  if (!mark.held_) return;
  mark.held_ = false;
  try {
    std::lock_guard lock(mark.set_.mutex);
    mark.set_.urls.erase(mark.url_);
  } catch (const std::system_error&) {
  }
}

namespace {

// Per URL, the bytes of answers fetched and not kept since its day began.
struct Refusals {
  struct Day {
    std::chrono::steady_clock::time_point start;
    std::uint64_t bytes = 0;
  };
  std::mutex mutex;
  std::map<std::string, Day, std::less<>> by_url;
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

void count_refused(std::string_view url, std::uint64_t bytes) {
  Refusals& r = refusals();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(r.mutex);
  auto [it, added] = r.by_url.try_emplace(std::string(url), Refusals::Day{now, 0});
  if (now - it->second.start >= kBackupDueWindow) it->second = {now, 0};
  it->second.bytes += bytes;
}

}  // namespace

bool backup_refusals_spent(std::string_view url) {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  auto it = r.by_url.find(url);
  if (it == r.by_url.end()) return false;
  if (std::chrono::steady_clock::now() - it->second.start >= kBackupDueWindow) {
    r.by_url.erase(it);
    return false;
  }
  // One more answer of the largest size would pass the day's bytes.
  return it->second.bytes + kBackupBodyLimit > kRefusedBytesPerDay;
}

Result<BackupEntry> backup_one_drone(const fs::path& dir, BackupInFlight in_flight,
                                     const BackupSource& source, std::chrono::milliseconds limit) {
  const std::string_view url = source.url;
  auto mark = mark_backup_in_flight(in_flight, url);
  if (!mark) return fail(std::string(kBackupInFlightText));

  long status = 0;
  bool too_large = false;
  std::string body;
  auto answer = http::shared_http_client().stream(
      {.url = std::string(url) + "/api/backup", .timeout = limit},
      [&status](const http::Response& head) {
        status = head.status;
        return head.success();  // a refusal's body is not needed
      },
      [&](std::span<const char> piece) {
        if (piece.size() > kBackupBodyLimit - body.size()) {
          too_large = true;
          return false;
        }
        body.append(piece.data(), piece.size());
        return true;
      });
  if (!answer && answer.error().kind == http::ErrorKind::RedirectRefused) {
    // It was reached: what it asked for was refused, which "couldn't reach" would hide.
    return fail(fmt::format("The drone's backup was not fetched: {}", answer.error().message));
  }
  if (status == 0) {
    return fail(
        fmt::format("Couldn't reach {} — check the drone is powered on and on your tailnet", url));
  }
  if (status == 404) {
    return fail("This drone's vexmorad can't make backups — update vexmorad on the drone first");
  }
  if (status < 200 || status > 299) {
    return fail(fmt::format("The drone refused the backup (HTTP {})", status));
  }
  if (too_large || !answer) count_refused(url, body.size() + (too_large ? 1 : 0));
  if (too_large) {
    return fail(fmt::format("The drone's backup is larger than {} MiB — it was not saved",
                            kBackupBodyLimit / (1024 * 1024)));
  }
  if (!answer) return fail("The drone stopped answering mid-backup — try again");
  auto saved = save_backup(dir, body, source);
  if (!saved) {
    count_refused(url, body.size());
    return saved;
  }
  std::error_code ec;
  if (!fs::exists(dir / (saved->id + ".json"), ec)) {
    // Five newer backups of this device are kept: this one, dated by the device's own clock, was
    // not kept, and saying "saved" would be false.
    count_refused(url, body.size());
    return fail(fmt::format(
        "The drone's backup is dated {}, older than the {} kept for {} — it was not kept. Check "
        "the drone's clock",
        saved->created, kBackupsKeptPerSource, saved->hostname));
  }
  return saved;
}

std::vector<BackupEntry> keep_saved_entries(std::vector<Result<BackupEntry>> results) {
  std::vector<BackupEntry> saved;
  for (auto& result : results)
    if (result) saved.push_back(std::move(*result));
  return saved;
}

}  // namespace vexmora
