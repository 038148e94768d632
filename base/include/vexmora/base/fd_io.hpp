#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Owns one open file descriptor and closes it when it goes; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this owns none after.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its error unheard) and takes fd.
  void reset(int fd = -1);
  // Closes now, for a caller that must hear close's error (a write's last chance to fail);
  // none held is no error.
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, resuming after interrupts and short writes; the OS error text on failure.
Status write_all(int fd, std::string_view data);

// write_all for a socket: a peer gone away is an error (EPIPE), not a SIGPIPE that ends the
// process. A send time limit set on the socket ends it with EAGAIN's text.
Status send_all(int fd, std::string_view data);

// Reads `fd` to its end into `out` (appending); the OS error text on failure.
Status read_to_end(int fd, std::string& out);

// Reads `fd` into `out` (appending) until its end or until `limit` + 1 bytes came, so that a
// caller tells an input over its limit by out.size() > limit; the OS error text on failure.
Status read_at_most(int fd, std::size_t limit, std::string& out);

// The whole file's bytes; the OS error text on failure.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The whole file as text (bytes as they are, no check of their encoding); the OS error text on
// failure.
Result<std::string> read_file_text(const std::filesystem::path& path);

// Removes the file when it is there, for clean-up: a failure changes nothing the caller reports.
void remove_quietly(const std::filesystem::path& path);

}  // namespace vexmora
