#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// The file that runs this program: the running executable, or, once an update has replaced it
// on disk, the new file at its path.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// Replaces this process with a new run of running_executable() with the original arguments
// (execv, no shell). Returns only when that fails.
[[nodiscard]] Status restart_process();

}  // namespace vexmora
