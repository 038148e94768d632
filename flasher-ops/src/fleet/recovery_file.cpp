#include "vexmora/flasher-ops/fleet/recovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora {

Result<bool> save_recovery_file(const SaveFileDialog& dialog, std::string_view default_name,
                                std::string_view contents) {
  // In the home folder: left to itself the dialog opens in the application's working folder,
  // where nobody looks for a recovery key afterwards.
  SaveFileRequest request{.default_name = std::string(default_name),
                          .filters = {{.name = "Text", .extensions = {"txt"}}},
                          .start_folder = home_dir()};
  auto chosen = dialog(request);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return false;
  if (auto written = write_recovery_file(**chosen, contents); !written)
    return fail(written.error());
  return true;
}

Status write_recovery_file(const std::filesystem::path& path, std::string_view contents) {
  auto failed = [&](const std::string& cause) {
    return fail(fmt::format("could not write {}: {}", path.string(), cause));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(last_os_error());
  // A file chosen to be replaced keeps its identity but no longer lets others read the key.
  struct stat st{};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd.get(), st.st_mode & 0700);
  auto written = write_all(fd.get(), contents);
  if (written && regular && ::fsync(fd.get()) != 0) written = fail(last_os_error());
  if (Status closed = fd.close(); !closed && written) written = closed;
  if (!written) return failed(written.error());
  return {};
}

}  // namespace vexmora
