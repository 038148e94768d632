/*
 * Wraps POSIX descriptor calls so that partial transfers and interrupts stay hidden from callers
 * and failures come back as the system's error text. The file readers open a descriptor, hold it
 * in a UniqueFd that closes it on every return path, and gather the content through read_to_end.
 */
#include "vexmora/base/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vexmora/base/os_error.hpp"

namespace vexmora {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // Ownership is given up before the result is known, so the destructor cannot close the same
  // number again after an error, when it may already belong to another open file.
  if (::close(release()) != 0) return fail(last_os_error());
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // A write that takes nothing would take nothing again: looping on it would never end.
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status read_to_end(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // errno means something only after a negative result, so n is tested first.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status read_at_most(int fd, std::size_t limit, std::string& out) {
  char buf[1 << 16];
  // The limit counts from what out already holds: with 10 bytes in it and a limit of 100, reading
  // stops at 111.
  const std::size_t stop = out.size() + limit + 1;
  while (out.size() < stop) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, stop - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  std::string text;
  struct stat st{};
  // The size is only a hint to spare reallocations; a file that reports 0, as many under /proc do,
  // is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  if (auto read = read_to_end(fd.get(), text); !read) return fail(read.error());
  return text;
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return fail(text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload reports a failed removal here instead of throwing.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace vexmora
