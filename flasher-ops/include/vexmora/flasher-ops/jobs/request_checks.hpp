#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// A target path must be "/dev/<name>" of a whole disk listed in the sysfs tree under
// sysfs_root; else "Invalid disk path: {}" with the path as given.
Status check_disk_path(std::string_view path, const std::filesystem::path& sysfs_root = "/sys");

// The canonical path of an existing regular file (links followed). Errors: "Image path does not
// resolve: {}" with the system's message; "Image path is not a file".
Result<std::filesystem::path> check_image_path(std::string_view path);

inline constexpr std::size_t kFightModeMinPasswordChars = 12;

// Fight mode needs SSH turned off, key-only logins with a key that is not blank, or password
// logins with a password of at least kFightModeMinPasswordChars characters (Unicode scalar
// values, white space at both ends not counted). Without fight mode the access settings are never
// an error here.
Status check_fight_mode_access(const ProvisionConfig& config);

// Accepts an unknown card size (0) or one at least the image's; else "Card too small: ...".
Status check_card_capacity(std::uint64_t image_size, std::uint64_t card_size,
                           std::string_view card_label);

// The private folder for the files between the application and its elevated helper (created,
// mode 0700, owner checked). Error: "Failed to create temp dir: {}".
Result<std::filesystem::path> flasher_temp_dir();

}  // namespace vexmora
