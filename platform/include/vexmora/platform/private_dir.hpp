#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"

namespace vexmora {

inline constexpr const char* kPrivateDirName = "vexmora-flasher";

// Where the private folder may go: the user's runtime folder when it is usable, else a fresh
// folder made under the temp base.
struct PrivateDirRoots {
  std::optional<std::filesystem::path> runtime_dir;  // $XDG_RUNTIME_DIR
  std::filesystem::path temp_base;                   // $TMPDIR when absolute, else /tmp
};

// resolve_private_dir with the environment's roots, remembered for the whole process. The first
// call on the temp-folder road first clears our stale folders (clear_stale_private_dirs).
[[nodiscard]] Result<std::filesystem::path> private_temp_dir();

// Removes the folder private_temp_dir made in this process when it is empty (a folder still
// holding files stays). For every road out of the process, _Exit included.
void remove_private_temp_dir();

// Removes the empty "vexmora-flasher-XXXXXX" folders under temp_base that are ours (real
// folders owned by us, private) and were last changed a day or more before now; the count.
int clear_stale_private_dirs(const std::filesystem::path& temp_base, std::time_t now);

enum class PrivateFileStep { Create, Write };
struct PrivateFileError {
  PrivateFileStep step;
  std::string cause;  // the system's message
};

// Creates dir/name exclusively (never through a link, never over an existing entry) with mode
// 0600 and writes contents. A file that could not be written whole is removed again.
std::expected<void, PrivateFileError> create_private_file(const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::string_view contents);

}  // namespace vexmora
