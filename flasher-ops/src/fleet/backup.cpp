#include "vexmora/flasher-ops/fleet/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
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

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// A regular file's bytes. A symbolic link is not followed (it may point out of the folder) and
// a FIFO or device placed in the folder does not block the reader.
Result<std::string> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string bytes;
  Status read = read_to_end(fd, bytes);
  ::close(fd);
  if (!read) return fail(read.error());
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
  struct stat st {};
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
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Failed to create {}: {}", path.string(), last_os_error()));
  Status wrote = write_all(fd, bytes);
  if (wrote && ::fsync(fd) != 0) wrote = fail(last_os_error());
  if (::close(fd) != 0 && wrote) wrote = fail(last_os_error());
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
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void prune_backups(const fs::path& dir, std::string_view hostname) {
  std::size_t kept = 0;
  for (const BackupEntry& entry : list_backup_entries(dir)) {
    if (entry.hostname != hostname) continue;
    if (kept < kBackupsKeptPerHostname) {
      ++kept;
      continue;
    }
    (void)delete_backup_file(dir, entry.id);
  }
}

// The whole of `text` as `width` decimal digits.
bool read_digits(std::string_view text, std::size_t at, std::size_t width, int& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!is_ascii_digit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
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
  BackupEntry entry{.id = std::move(id), .hostname = header.hostname, .created = header.created};
  if (!header.card) return entry;
  auto stored = json::from_value<StoredCard>(*header.card);
  if (!stored) return entry;
  Card card{.fight_mode = stored->fight_mode,
            .password_login = stored->password_login,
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

Result<BackupEntry> save_backup(const fs::path& dir, std::string_view document) {
  auto header = check_backup_header(document);
  if (!header) return fail(header.error());
  std::string id = backup_slug(header->hostname) + "-" +
                   backup_stamp(header->created, std::chrono::system_clock::now());
  const fs::path path = dir / (id + ".json");
  if (Status made = make_backups_folder(dir); !made) return fail(made.error());
  if (Status wrote = write_backup_file(dir, path, document); !wrote) return fail(wrote.error());
  BackupEntry entry = summarize_backup(std::move(id), *header);
  prune_backups(dir, entry.hostname);
  return entry;
}

std::vector<BackupEntry> list_backup_entries(const fs::path& dir) {
  std::vector<BackupEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string id = name.substr(0, dot);
    if (!is_valid_utf8(id)) continue;
    auto bytes = read_regular_file(it->path());
    if (!bytes) continue;
    auto header = check_backup_header(*bytes);
    if (!header) continue;
    entries.push_back(summarize_backup(std::move(id), *header));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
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

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
      t[16] != ':' || !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < t.size() && is_ascii_digit(t[at])) {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh, om;
    if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  std::int64_t secs =
      days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

bool backup_is_due(std::span<const BackupEntry> entries, std::string_view hostname,
                   std::chrono::system_clock::time_point now) {
  for (const BackupEntry& entry : entries) {
    if (!iequals_ascii(entry.hostname, hostname)) continue;
    auto created = parse_rfc3339(entry.created);
    if (created && now - *created < kBackupDueWindow) return false;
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

Result<BackupEntry> backup_one_drone(const fs::path& dir, BackupInFlight in_flight,
                                     std::string_view url) {
  auto mark = mark_backup_in_flight(in_flight, url);
  if (!mark) return fail(std::string(kBackupInFlightText));

  long status = 0;
  std::string body;
  auto answer = http::shared_http_client().stream(
      {.url = std::string(url) + "/api/backup"},
      [&status](const http::Response& head) {
        status = head.status;
        return head.success();  // a refusal's body is not needed
      },
      [&body](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });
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
  if (!answer) return fail("The drone stopped answering mid-backup — try again");
  return save_backup(dir, body);
}

std::vector<BackupEntry> keep_saved_entries(std::vector<Result<BackupEntry>> results) {
  std::vector<BackupEntry> saved;
  for (auto& result : results)
    if (result) saved.push_back(std::move(*result));
  return saved;
}

}  // namespace vexmora
