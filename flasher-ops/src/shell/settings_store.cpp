#include "vexmora/flasher-ops/shell/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"

namespace vexmora {
namespace {

std::mutex install_id_hook_mutex;
std::function<void()> install_id_hook;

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

// Closes on every road out of an update.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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
    struct stat st {};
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
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

Settings load_settings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Settings{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return Settings{};
  // The reader skips whitespace around the value and refuses anything else, a BOM included;
  // an empty text is a reading error too, and every failure means the defaults.
  json::Parsed<Settings> parsed = json::read<Settings>(text);
  if (!parsed) return Settings{};
  return std::move(*parsed);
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
  const fs::path lock_path = companion(path, "json.lock");
  const fs::path tmp_path = companion(path, "json.tmp");

  // Taken outside the lock: two processes switching telemetry on together may both mark the log.
  const bool had_install_id = load_settings(path).install_id.has_value();

  Fd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  if (!lock.valid()) return fail("Failed to open settings lock: " + last_os_error());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("Failed to lock settings: " + last_os_error());
  }

  Settings base = load_settings(path);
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

  ::unlink(tmp_path.c_str());
  {
    Fd tmp(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!tmp.valid()) return fail("Failed to open settings for writing: " + last_os_error());
    ::fchmod(tmp.get(), kFileMode);  // in case an old copy survived the unlink
    if (auto written = write_all(tmp.get(), text); !written) {
      return fail("Failed to write settings: " + written.error());
    }
    // The data reaches the disk before the name does, so a crash leaves one whole file.
    if (::fsync(tmp.get()) != 0 || tmp.close() != 0) {
      return fail("Failed to write settings: " + last_os_error());
    }
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return fail("Failed to save settings: " + last_os_error());
  }
  sync_folder(path.parent_path());
  lock.close();

  if (!had_install_id && settings.install_id) run_install_id_hook();
  return settings;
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

std::string write_settings(const Settings& settings) {
  return json::write(settings);
}

}  // namespace vexmora
