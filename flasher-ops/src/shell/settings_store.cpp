#include "vexmora/flasher-ops/shell/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"

namespace vexmora {
namespace {

std::mutex install_id_hook_mutex;
std::function<void()> install_id_hook;

std::mutex settings_event_hook_mutex;
std::function<void(std::string_view, const json::Value&)> settings_event_hook;

void run_settings_event_hook(std::string_view event, const json::Value& props) {
  std::function<void(std::string_view, const json::Value&)> hook;
  {
    std::lock_guard lock(settings_event_hook_mutex);
    hook = settings_event_hook;
  }
  if (hook) hook(event, props);
}

void run_install_id_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(install_id_hook_mutex);
    hook = install_id_hook;
  }
  if (hook) hook();
}

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

fs::path companion(const fs::path& settings, const char* extension) {
  fs::path p = settings;
  return p.replace_extension(extension);
}

// The folder and its missing parents; the settings folder itself is made private.
Status make_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    int err = errno;
    if (err != EEXIST) return fail(os_error_text(err));
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return {};
}

void apply_install_id_rule(Settings& s) {
  if (s.telemetry == true) {
    if (!s.install_id || s.install_id->empty()) s.install_id = random_hex(8);
  } else {
    s.install_id.reset();
  }
}

// Best effort: the rename itself has happened and cannot be taken back.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

Result<fs::path> default_folder() {
  auto folder = config_dir();
  if (!folder) return fail("No config directory: " + folder.error());
  return *folder;
}

}  // namespace

Result<fs::path> settings_path(const fs::path& folder) {
  if (auto made = make_folder(folder); !made) {
    return fail("Failed to create config directory: " + made.error());
  }
  return folder / "settings.json";
}

Result<fs::path> settings_path() {
  auto folder = default_folder();
  if (!folder) return fail(folder.error());
  return settings_path(*folder);
}

namespace {

// A reading of settings.json, and whether the file held settings that could not be read (one
// that is missing, empty or only white space holds none).
struct Loaded {
  Settings settings{};
  bool unreadable = false;
};

bool only_whitespace(std::string_view text) {
  return trim(text, kJsonWhitespace).empty();
}

Loaded load(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) {
    std::error_code ec;
    return {.unreadable = fs::exists(path, ec)};
  }
  if (!is_valid_utf8(*text)) return {.unreadable = true};
  // The reader skips whitespace around the value and refuses anything else, a BOM included;
  // an empty text is a reading error too, and every failure means the defaults.
  json::Parsed<Settings> parsed = json::read<Settings>(*text);
  if (!parsed) return {.unreadable = !only_whitespace(*text)};
  return {.settings = std::move(*parsed)};
}

// settings.json.unreadable-<UTC time>, with a counter when that name is taken.
fs::path kept_copy_name(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path name = path;
  name += std::string(".unreadable-") + stamp;
  fs::path candidate = name;
  std::error_code ec;
  for (int n = 2; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n) {
    candidate = name;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

Status copy_whole(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(last_os_error());
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!out.valid()) return fail(last_os_error());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    if (auto written = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      return fail(written.error());
    }
  }
  if (::fsync(out.get()) != 0) return fail(last_os_error());
  return out.close();
}

// Keeps the file that did not read under a name of its own before the update replaces it: a
// second name for the same bytes where the filesystem allows it, else a copy.
Result<fs::path> keep_unreadable(const fs::path& path) {
  const fs::path kept = kept_copy_name(path);
  if (::link(path.c_str(), kept.c_str()) != 0) {
    if (auto copied = copy_whole(path, kept); !copied) {
      ::unlink(kept.c_str());
      return fail(copied.error());
    }
  }
  // It holds the same passwords and keys as settings.json, whatever mode a hand edit left.
  ::chmod(kept.c_str(), kFileMode);
  return kept;
}

fs::path notice_path(const fs::path& settings) {
  return companion(settings, "json.notice");
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether a kept copy beside settings.json already holds its very bytes: a file is kept, and
// told about, once, whether the notice or the first update finds it.
bool already_kept(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return false;
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    if (std::error_code size_ec; entry.file_size(size_ec) != bytes->size() || size_ec) continue;
    if (read_whole(entry.path()) == bytes) return true;
  }
  return false;
}

void tell_kept(const fs::path& kept) {
  json::Value props = json::Value::object();
  props["kept_as"] = kept.filename().string();
  run_settings_event_hook("settings_unreadable", props);
}

std::string kept_notice(const fs::path& kept) {
  return "Earlier settings could not be read; they were kept in " + kept.string() + ".";
}

Result<UniqueFd> lock_settings(const fs::path& path) {
  UniqueFd lock(
      ::open(companion(path, "json.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  if (!lock.valid()) return fail("Failed to open settings lock: " + last_os_error());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("Failed to lock settings: " + last_os_error());
  }
  return lock;
}

}  // namespace

Settings load_settings(const fs::path& path) {
  return load(path).settings;
}

Result<Settings> read_settings(const fs::path& folder) {
  auto path = settings_path(folder);
  if (!path) return fail(path.error());
  return load_settings(*path);
}

Result<Settings> read_settings() {
  auto folder = default_folder();
  if (!folder) return fail(folder.error());
  return read_settings(*folder);
}

Result<Settings> update_settings(const fs::path& folder, const json::Value& patch) {
  auto path_result = settings_path(folder);
  if (!path_result) return fail(path_result.error());
  const fs::path path = *path_result;
  const fs::path tmp_path = companion(path, "json.tmp");

  auto locked = lock_settings(path);
  if (!locked) return fail(locked.error());
  UniqueFd lock = std::move(*locked);

  Loaded loaded = load(path);
  Settings base = std::move(loaded.settings);
  const bool had_install_id = base.install_id.has_value();
  json::Value merged = json::to_value(base);
  if (!merged.is_object()) return fail("Failed to encode settings: not an object");
  if (!patch.is_object()) {
    return fail("Invalid settings update: " +
                json::msg::invalid_type(json::describe_found(patch), "a map"));
  }
  for (const auto& [key, value] : patch.items()) merged[key] = value;

  json::Parsed<Settings> next = json::from_value<Settings>(merged);
  if (!next) return fail("Invalid settings update: " + next.error().message);
  Settings settings = std::move(*next);
  apply_install_id_rule(settings);

  const std::string text = json::write_indented(settings);

  // Nothing the user had is lost: a file that did not read is kept before it is replaced.
  std::optional<fs::path> kept;
  if (loaded.unreadable && !already_kept(path)) {
    auto keeping = keep_unreadable(path);
    if (!keeping) return fail("Failed to keep unreadable settings: " + keeping.error());
    kept = *keeping;
  }

  // The log is marked before consent is on disk: an upload that sees the new id also sees the
  // new cursor, so nothing recorded before consent goes out.
  if (!had_install_id && settings.install_id) run_install_id_hook();

  ::unlink(tmp_path.c_str());
  {
    UniqueFd tmp(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!tmp.valid()) return fail("Failed to open settings for writing: " + last_os_error());
    ::fchmod(tmp.get(), kFileMode);  // in case an old copy survived the unlink
    if (auto written = write_all(tmp.get(), text); !written) {
      return fail("Failed to write settings: " + written.error());
    }
    // The data reaches the disk before the name does, so a crash leaves one whole file.
    if (::fsync(tmp.get()) != 0) return fail("Failed to write settings: " + last_os_error());
    if (auto closed = tmp.close(); !closed) {
      return fail("Failed to write settings: " + closed.error());
    }
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return fail("Failed to save settings: " + last_os_error());
  }
  sync_folder(path.parent_path());
  if (kept) {
    // The page tells the user once; the notice file carries the kept copy's path until then.
    const fs::path notice = notice_path(path);
    if (UniqueFd out(::open(notice.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
        out.valid()) {
      (void)write_all(out.get(), kept->string());
    }
  }
  lock.reset();
  if (kept) tell_kept(*kept);

  return settings;
}

void set_settings_event_hook(
    std::function<void(std::string_view event, const json::Value& props)> hook) {
  std::lock_guard lock(settings_event_hook_mutex);
  settings_event_hook = std::move(hook);
}

void set_install_id_hook(std::function<void()> hook) {
  std::lock_guard lock(install_id_hook_mutex);
  install_id_hook = std::move(hook);
}

Result<Settings> update_settings(const json::Value& patch) {
  auto folder = default_folder();
  if (!folder) return fail(folder.error());
  return update_settings(*folder, patch);
}

bool background_backups_enabled(const fs::path& folder) {
  auto path = settings_path(folder);
  if (!path) return false;
  return load_settings(*path).background_backups == true;
}

bool background_backups_enabled() {
  auto folder = default_folder();
  return folder && background_backups_enabled(*folder);
}

std::optional<std::string> telemetry_install_id(const fs::path& folder) {
  auto path = settings_path(folder);
  if (!path) return std::nullopt;
  Settings s = load_settings(*path);
  if (s.telemetry != true || !s.install_id || s.install_id->empty()) return std::nullopt;
  return s.install_id;
}

std::optional<std::string> telemetry_install_id() {
  auto folder = default_folder();
  if (!folder) return std::nullopt;
  return telemetry_install_id(*folder);
}

std::optional<std::string> take_settings_notice(const fs::path& folder) {
  auto path = settings_path(folder);
  if (!path) return std::nullopt;
  const fs::path notice = notice_path(*path);
  std::error_code ec;
  if (!fs::exists(notice, ec) && !fs::exists(*path, ec)) return std::nullopt;  // a first start
  // Under the lock: an update running meanwhile either has left its notice or finds the copy
  // made here.
  auto lock = lock_settings(*path);
  if (!lock) return std::nullopt;
  if (auto kept = read_whole(notice)) {
    // Said once: a notice that cannot be removed is not shown again and again.
    if (::unlink(notice.c_str()) != 0 || kept->empty()) return std::nullopt;
    return kept_notice(*kept);
  }

  // Found now, before the page's first change replaces the file: the user hears of it in the
  // session that starts from the defaults, not at the next start.
  if (!load(*path).unreadable || already_kept(*path)) return std::nullopt;
  auto kept = keep_unreadable(*path);
  lock->reset();
  if (!kept) {
    return "Earlier settings in " + path->string() +
           " could not be read, and no copy of them could be kept: " + kept.error() + ".";
  }
  tell_kept(*kept);
  return kept_notice(*kept);
}

std::optional<std::string> take_settings_notice() {
  auto folder = default_folder();
  if (!folder) return std::nullopt;
  return take_settings_notice(*folder);
}

std::string write_settings(const Settings& settings) {
  return json::write(settings);
}

}  // namespace vexmora
