#pragma once

// What only engine.cpp and its tests use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/flasher-core/engine.hpp"

namespace vexmora {

// The customisation alone, on an image file (the device) before it is written by other means.
[[nodiscard]] Status customize_image_in_place(CardDevice& device, const CustomizeStep& customize);

}  // namespace vexmora
