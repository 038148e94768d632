#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/boards/board_session.hpp"
#include "vexmora/flasher-ops/boards/soc_table.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"

namespace vexmora {

inline constexpr std::string_view kUsbTemporaryImageName = "vexmora-image.img";

// Where the USB road finds the board and its folders; every member left empty takes the
// product's own (the board session's defaults, the compiled-in SoC table, the flasher temp folder
// and the image cache folder).
struct UsbRoadOptions {
  BoardSessionOptions session;
  std::function<const MaskromSoc*(std::string_view key)> soc_for_key;
  std::function<Result<std::filesystem::path>()> temp_dir;
  std::function<Result<std::filesystem::path>()> image_cache_dir;
};

// Writes the image onto the built-in storage of the Rockchip board named by target ("usb:" and
// the SoC key): a working copy in the flasher temp folder is unpacked or copied, customised with
// config, written without read-back, and the board restarted. The working copy is deleted on
// every path. A raised stop during the write gives "Cancelled" and no restart.
[[nodiscard]] RoadResult flash_over_usb(std::string_view image_path, std::string_view target_path,
                                        const FlashJobSink& sink, const ProvisionConfig& config,
                                        const StopFlag& stop, FlashStats& stats,
                                        const UsbRoadOptions& options = {});

}  // namespace vexmora
