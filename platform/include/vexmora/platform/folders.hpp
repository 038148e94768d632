#pragma once

#include <filesystem>
#include <optional>

#include "vexmora/base/result.hpp"

namespace vexmora {

enum class XdgDir { Config, Data, Cache, State };

// The XDG base directory (absolute XDG_*_HOME, else under a non-empty absolute HOME).
// Computes only; creates nothing.
std::optional<std::filesystem::path> xdg_base_dir(XdgDir which);

// The user's home folder: an absolute HOME, else the home of the real user in the user
// database; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// The per-user configuration folder joined with the application identifier.
// The error is the resolver's own message, "unknown path".
[[nodiscard]] Result<std::filesystem::path> config_dir();

// The per-user state folder joined with the application identifier (event log).
[[nodiscard]] Result<std::filesystem::path> log_dir();

// XDG data / identifier / "backups"; "This system has no data directory".
[[nodiscard]] Result<std::filesystem::path> backups_dir();

// XDG cache / identifier; "This system has no cache directory".
[[nodiscard]] Result<std::filesystem::path> app_cache_dir();

// app_cache_dir / "images", with app_cache_dir's error unchanged.
[[nodiscard]] Result<std::filesystem::path> images_cache_dir();

}  // namespace vexmora
