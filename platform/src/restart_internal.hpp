#pragma once

// What only restart.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/platform/restart.hpp"

namespace vexmora {

// The arguments this process was started with, the program name first (/proc/self/cmdline).
[[nodiscard]] Result<std::vector<std::string>> process_arguments();

}  // namespace vexmora
