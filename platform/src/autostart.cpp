/*
 * Starts a program with the user's session by keeping a desktop entry in the autostart folder, and
 * stops that by removing it. The entry's presence on disk is the only record of the setting:
 * enabling writes it, disabling unlinks it, and the query looks for it, each working out the path
 * anew. To write, the program and its arguments are quoted for the Exec key, the line is escaped
 * as a string value, and the finished text is moved into place from a temporary file.
 */
#include "vexmora/platform/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/identity.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/platform/restart.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

// The escapes of a string value; a value cannot hold other control characters.
Result<std::string> string_value(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(fmt::format("\"{}\" is not valid UTF-8", utf8_lossy(text)));
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be refused as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return fail(fmt::format("\"{}\" holds a control character", text));
        }
        out += c;
    }
  }
  return out;
}

}  // namespace

// Quotes one argument for the Exec key when it is empty or holds a reserved character. A percent
// sign is doubled, quoted or not, because it starts a field code: 50% becomes 50%%.
std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

Autostart::Autostart(std::string app_id, std::string name, fs::path executable,
                     std::vector<std::string> arguments)
    : app_id_(std::move(app_id)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

// The empty path makes enable() look up the running executable at that moment.
Autostart Autostart::for_this_application(std::vector<std::string> arguments) {
  return Autostart(kAppIdentifier, kProductName, {}, std::move(arguments));
}

Result<fs::path> Autostart::entry_path() const {
  auto base = xdg_base_dir(XdgDir::Config);
  if (!base) return fail("This system has no configuration directory");
  return *base / "autostart" / (app_id_ + ".desktop");
}

Result<std::string> Autostart::entry_text(const fs::path& executable) const {
  // GLib's loader looks the program up before it undoes "%%", so such an entry never starts.
  if (executable.string().find('%') != std::string::npos) {
    return fail(
        fmt::format("The program's path {} holds a \"%\", which cannot start with the session",
                    executable.string()));
  }
  // Two layers, in this order: quoting first, then string_value over the whole line. An argument
  // a$b becomes "a\$b", and is written to the file as "a\\$b".
  std::string exec = desktop_exec_argument(executable.string());
  for (const auto& a : arguments_) exec += " " + desktop_exec_argument(a);
  auto exec_value = string_value(exec);
  if (!exec_value)
    return fail("The program's path cannot start with the session: " + exec_value.error());
  auto name_value = string_value(name_);
  if (!name_value) return fail(name_value.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *name_value, *exec_value);
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // Looks at the entry itself, not at what a link points to, so a dangling link counts as enabled;
  // disable() likewise removes the link.
  auto status = fs::symlink_status(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("Failed to read {}: {}", path->string(), os_error_text(ec.value())));
  }
  return fs::exists(status);
}

Status Autostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  fs::path exe = executable_;
  if (exe.empty()) {
    auto running = running_executable();
    if (!running) return fail(running.error());
    exe = *running;
  }
  auto text = entry_text(exe);
  if (!text) return fail(text.error());

  fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(fmt::format("Failed to create {}: {}", dir.string(), os_error_text(ec.value())));
  // Session managers read only "*.desktop", so the half-written file is never started.
  fs::path tmp = dir / fmt::format(".{}.{}.tmp", path->filename().string(), random_hex(4));
  // O_EXCL refuses a name that already exists. The temporary file lies in the entry's own folder
  // because rename cannot cross filesystems.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return fail(fmt::format("Failed to write {}: {}", tmp.string(), last_os_error()));
  }
  Status written = write_all(fd.get(), *text);
  // Synced before the rename, so that a crash cannot leave the final name on a file whose contents
  // never reached the disk.
  if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error());
  fd.reset();
  // Replaces an earlier entry in one step; on failure that entry stays as it was.
  if (written && ::rename(tmp.c_str(), path->c_str()) != 0) written = fail(last_os_error());
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path->string(), written.error()));
  }
  // Makes the rename itself durable. Its failure is ignored, as the entry is already in place.
  if (UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirfd.valid()) {
    ::fsync(dirfd.get());
  }
  return {};
}

Status Autostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // A missing entry counts as success, so disabling twice is no error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("Failed to remove {}: {}", path->string(), last_os_error()));
  }
  return {};
}

}  // namespace vexmora
