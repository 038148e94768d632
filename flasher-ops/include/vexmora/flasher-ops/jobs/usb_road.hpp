#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/boards/board_session.hpp"
#include "vexmora/flasher-ops/boards/soc_table.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora/usb-protocol/board_storage.hpp"

namespace vexmora {

inline constexpr std::string_view kUsbTemporaryImageName = "vexmora-image.img";

// Where the USB road finds the board and its folders; every member left empty takes the
// product's own (the board session's defaults, the compiled-in SoC table, the flasher temp folder
// and the image cache folder).
struct UsbRoadOptions {
  BoardSessionOptions session;
  std::function<const SocTableEntry*(std::string_view key)> soc_for_key;
  std::function<Result<std::filesystem::path>()> temp_dir;
  std::function<Result<std::filesystem::path>()> image_cache_dir;
};

// Writes the image onto the built-in storage of the Rockchip board named by target ("usb:" and
// the SoC key): a working copy in the flasher temp folder is unpacked or copied, customised with
// config, written without read-back, and the board restarted. The working copy is deleted on
// every path. A raised stop during the write gives "Cancelled" and no restart.
[[nodiscard]] RoadResult flash_over_usb(std::string_view image_path, std::string_view target_path,
                                        const FlashJobSink& sink, const ProvisionConfig& config,
                                        const StopFlag& stop, RoadFigures& stats,
                                        const UsbRoadOptions& options = {});

// The boot-partition customisation applied in place to an image file. Blocking.
[[nodiscard]] RoadResult customize_image_file(const std::filesystem::path& image,
                                              ProvisionConfig config);

// Writes the image file onto the board's storage through the engine, without read-back and with
// an empty configuration; the storage (and with it the board's transport) is dropped before the
// result is returned. Blocking.
[[nodiscard]] RoadResult flash_file_to_board(const std::filesystem::path& image,
                                             std::unique_ptr<usb::BoardStorage> storage,
                                             std::uint64_t image_length, const FlashJobSink& sink);

}  // namespace vexmora
