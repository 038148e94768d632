#pragma once

#include <span>

#include "vexmora/desktop/assets.hpp"

namespace vexmora::ui {

// The page build, one Brotli stream per file, sorted by key.
std::span<const desktop::AssetEntry> page_asset_entries();

// The 32 x 32 window icon, 8-bit RGBA, rows from the top.
std::span<const unsigned char> window_icon_rgba();

}  // namespace vexmora::ui
