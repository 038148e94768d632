/*
 * Finds or makes a folder that only the effective user can reach, and writes new files into such a
 * folder. Each call of private_temp_dir reads the environment again, prefers a fixed name under a
 * private runtime folder and otherwise falls back to an mkdtemp folder. That fallback path is
 * shared state: g_remembered keeps it for later calls and for removal, under one mutex. Existing
 * folders are judged by lstat and refusal, so a link is turned down instead of followed.
 * create_private_file holds no state and takes its folder from the caller.
 */
#include "vexmora/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "private_dir_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"

namespace vexmora {
namespace {

// The reason dir (already lstat'ed into st) is not private to us, or none.
std::optional<std::string> refusal(const std::filesystem::path& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", dir.string());
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", dir.string());
  // 077 covers the group and other bits: mode 0750 leaves 050 and is refused, while 0700 and 0500
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return fmt::format("{} can be reached by other users (mode {:04o})", dir.string(),
                       st.st_mode & 07777);
  }
  return std::nullopt;
}

// Stricter than refusal, since the owner needs all three bits: 0500 fails here. A false result is
// no error; it sends the caller to the temp base.
bool usable_runtime_dir(const std::optional<std::filesystem::path>& dir) {
  if (!dir || !dir->is_absolute()) return false;
  struct stat st{};
  if (::lstat(dir->c_str(), &st) != 0) return false;
  return !refusal(*dir, st) && (st.st_mode & 0777) == 0700;
}

Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& base) {
  // mkdtemp overwrites the six X in place, so it needs a writable string, which then holds the
  // finished path.
  std::string tmpl = (base / "vexmora-flasher-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(last_os_error());
  return std::filesystem::path(tmpl);
}

}  // namespace

PrivateDirRoots private_dir_roots_from_environment() {
  PrivateDirRoots roots{.runtime_dir = std::nullopt, .temp_base = "/tmp"};
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    roots.runtime_dir = std::filesystem::path(r);
  }
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t == '/') roots.temp_base = t;
  return roots;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST also comes back for a file or a link of that name, so it only means that the checks
  // below decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  // Checked also right after mkdir: what counts is the entry that is there now.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
  if (auto why = refusal(dir, st)) return fail(*why);
  return {};
}

Result<std::filesystem::path> resolve_private_dir(
    const PrivateDirRoots& roots, std::optional<std::filesystem::path>& remembered) {
  if (usable_runtime_dir(roots.runtime_dir)) {
    std::filesystem::path dir = *roots.runtime_dir / kPrivateDirName;
    // A refusal here is final: once the runtime folder is usable, there is no fallback to the temp
    // base.
    if (auto ok = ensure_private_dir(dir); !ok) return fail(ok.error());
    return dir;
  }
  if (remembered) {
    struct stat st{};
    if (::lstat(remembered->c_str(), &st) == 0) {
      if (auto why = refusal(*remembered, st)) return fail(*why);
      return *remembered;
    }
    // errno is still the one from lstat, because the branch for its success has returned.
    if (errno != ENOENT) return fail(last_os_error());
    // A temp cleaner removed it; make a new one.
  }
  auto made = make_temp_dir(roots.temp_base);
  if (!made) return made;
  remembered = *made;
  return made;
}

int clear_stale_private_dirs(const std::filesystem::path& temp_base, std::time_t now) {
  constexpr std::string_view prefix = "vexmora-flasher-";
  constexpr std::time_t kDay = 24 * 60 * 60;
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp_base, ec)) {
    const std::string name = entry.path().filename().string();
    // mkdtemp's six characters after the prefix, nothing else.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || refusal(entry.path(), st)) continue;
    // A folder 86400 seconds old may go, one of 86399 stays, and so does one stamped in the
    // future.
    if (st.st_mtim.tv_sec > now || now - st.st_mtim.tv_sec < kDay) continue;
    // rmdir removes only an empty folder: files another run still needs stay.
    if (::rmdir(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

std::mutex g_private_mutex;
std::optional<std::filesystem::path> g_remembered;

}  // namespace

Result<std::filesystem::path> private_temp_dir() {
  static bool first = true;
  std::lock_guard lock(g_private_mutex);
  const PrivateDirRoots roots = private_dir_roots_from_environment();
  // exchange clears first whatever the second test says, so the sweep and the exit handler are
  // considered on the first call alone.
  if (std::exchange(first, false) && !usable_runtime_dir(roots.runtime_dir)) {
    clear_stale_private_dirs(roots.temp_base, std::time(nullptr));
    // Processes that end through exit() clean up by themselves; the application's own exits
    // call remove_private_temp_dir.
    std::atexit(remove_private_temp_dir);
  }
  return resolve_private_dir(roots, g_remembered);
}

void remove_private_temp_dir() {
  std::lock_guard lock(g_private_mutex);
  // When rmdir fails, for instance on a folder with files in it, the path stays remembered and a
  // later call can try again.
  if (g_remembered && ::rmdir(g_remembered->c_str()) == 0) g_remembered.reset();
}

std::expected<void, PrivateFileError> create_private_file(const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::string_view contents) {
  auto failed = [](PrivateFileStep step, int code) {
    return std::unexpected(PrivateFileError{step, os_error_text(code)});
  };
  constexpr auto kCreate = PrivateFileStep::Create;
  constexpr auto kWrite = PrivateFileStep::Write;
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return failed(kCreate, EINVAL);
  }
  // The descriptor pins the folder: creating and unlinking reach the same one even if its path is
  // renamed meanwhile.
  UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return failed(kCreate, errno);
  std::string leaf(name);
  // O_EXCL fails on an existing name, so the unlinkat calls below concern a file made here.
  UniqueFd fd(::openat(dfd.get(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed(kCreate, errno);
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved first because unlinkat may change errno; a write of 0 bytes sets none
      // and becomes EIO.
      int code = n < 0 ? errno : EIO;
      ::unlinkat(dfd.get(), leaf.c_str(), 0);
      return failed(kWrite, code);
    }
    written += static_cast<std::size_t>(n);
  }
  if (!fd.close()) {
    int code = errno;
    ::unlinkat(dfd.get(), leaf.c_str(), 0);
    return failed(kWrite, code);
  }
  return {};
}

}  // namespace vexmora
