/*
 * Names the kernel command-line file on the boot partition by its path relative to that
 * partition's root.
 */
#pragma once

#include <span>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/fat.hpp"
#include "vexmora/flasher-core/first_boot.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

inline constexpr std::string_view kCmdlinePath = "cmdline.txt";

}  // namespace vexmora
