#pragma once

// What only private_dir.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/platform/private_dir.hpp"

namespace vexmora {

// Makes dir with mode 0700, or accepts it as it stands when it is a real folder (not a link)
// owned by us that no group or other user can reach. Anything else is refused with a text that
// names the reason.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

PrivateDirRoots private_dir_roots_from_environment();

// The private folder for the files between the application and its elevated helper:
// "<runtime_dir>/vexmora-flasher" when runtime_dir is an absolute folder of ours with mode 0700,
// else a folder "vexmora-flasher-XXXXXX" made by mkdtemp under temp_base. The mkdtemp folder is
// kept in remembered and used again while it is still there and still private. Errors are the
// bare cause (the system's message or the refusal's reason).
[[nodiscard]] Result<std::filesystem::path> resolve_private_dir(
    const PrivateDirRoots& roots, std::optional<std::filesystem::path>& remembered);

}  // namespace vexmora
