#pragma once

// What only card_device.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/flasher-core/card_device.hpp"

namespace vexmora {

// Debug name of a kind ("Interrupted", "UnexpectedEof", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace vexmora
