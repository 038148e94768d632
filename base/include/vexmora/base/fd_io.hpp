#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Writes all of `data`, resuming after interrupts and short writes; the OS error text on failure.
Status write_all(int fd, std::string_view data);

// write_all for a socket: a peer gone away is an error (EPIPE), not a SIGPIPE that ends the
// process. A send time limit set on the socket ends it with EAGAIN's text.
Status send_all(int fd, std::string_view data);

// Reads `fd` to its end into `out` (appending); the OS error text on failure.
Status read_to_end(int fd, std::string& out);

// The whole file's bytes; the OS error text on failure.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// Removes the file when it is there, for clean-up: a failure changes nothing the caller reports.
void remove_quietly(const std::filesystem::path& path);

}  // namespace vexmora
