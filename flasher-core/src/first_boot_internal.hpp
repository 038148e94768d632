#pragma once

// What only first_boot.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/flasher-core/first_boot.hpp"

namespace vexmora {

// SHA-512 crypt ("$6$") with a fresh random salt from libcrypt.
std::string hash_device_password(std::string_view password);

FirstBootPayload build_first_boot_files(const ProvisionConfig& config,
                                        const PasswordHasher& hash_password = hash_device_password);

// crypt(3) with an explicit setting such as "$6$salt$"; fails when libcrypt refuses it.
[[nodiscard]] Result<std::string> crypt_password(std::string_view password,
                                                 std::string_view setting);

// 1 to 63 of [A-Za-z0-9-], not starting or ending with "-".
bool is_host_name_label(std::string_view name);

}  // namespace vexmora
