// The flash helper's provisioning file: read once, bounded, and deleted at once, for it holds
// secrets.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "jobs/helper_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

std::string too_large_provision(std::uint64_t size) {
  return fmt::format("it holds {} bytes, more than the limit of {} MiB", size,
                     kProvisionFileLimit >> 20);
}

// Judged by its size before a byte is read: a sparse file costs its owner no disk, but reading
// it would cost this root process its whole length in memory.
std::optional<std::string> provision_size_refusal(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error_text(errno);
  if (static_cast<std::uint64_t>(st.st_size) <= kProvisionFileLimit) return std::nullopt;
  return too_large_provision(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

std::string provision_read_failure(std::string_view cause) {
  return fmt::format("Failed to read provision file: {}", cause);
}

Result<std::string> take_provision_file(const HelperFolder& folder, std::string_view name) {
  auto opened = folder.open_file(name, O_RDONLY);
  if (!opened) return fail(provision_read_failure(opened.error()));
  UniqueFd fd(*opened);
  auto refusal = provision_size_refusal(fd.get());
  std::string text;
  Status read;
  // Bounded again: the file may grow while it is read.
  if (!refusal) read = read_at_most(fd.get(), static_cast<std::size_t>(kProvisionFileLimit), text);

  // It holds secrets: gone as soon as it was read, whatever it holds.
  folder.remove(name);

  if (refusal) return fail(provision_read_failure(*refusal));
  if (!read) return fail(provision_read_failure(read.error()));
  if (text.size() > kProvisionFileLimit) {
    return fail(provision_read_failure(too_large_provision(text.size())));
  }
  if (!is_valid_utf8(text))
    return fail(provision_read_failure("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace vexmora
