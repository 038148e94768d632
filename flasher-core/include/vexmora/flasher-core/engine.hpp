#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

inline constexpr std::size_t kEngineBlockSize = 1 << 20;

struct FlashOptions {
  std::uint64_t image_length = 0;  // as the image file reports it
  bool verify = false;
};

// The customisation run after the body is on the card and before block 0 is written. It gets
// a device whose first mebibyte is served from the held-back block 0 (so edits there are kept and
// written with block 0) and the image's block-0 bytes.
using CustomizeStep =
    std::function<Status(CardDevice& device, std::span<const std::uint8_t> block0)>;

// Block 0 held back, the card's last MiB wiped, the body written from 1 MiB on with SHA-256
// computed while copying, sync, optional read-back digest, customisation, block 0, sync.
// Every I/O failure reads "<step>: <cause>".
[[nodiscard]] Status write_image_to_device(CardDevice& device, ImageSource& image,
                                           const FlashOptions& options,
                                           const EngineProgress& progress,
                                           const CustomizeStep& customize);

// What a run made of the daemon package: present exactly when the configuration carried one.
using EngineResult = Result<std::optional<VexmoradOutcome>>;

// The whole pipeline: the image written (and read back when options.verify), then the boot
// partition customised and the daemon package put on it, then block 0. Failure texts of the
// customisation and of the package install pass through unchanged.
[[nodiscard]] EngineResult flash_to_device(CardDevice& device, ImageSource& image,
                                           const FlashOptions& options,
                                           const ProvisionConfig& config,
                                           const EngineProgress& progress);

// The customisation and the daemon package alone, on an image file before it is written by
// other means. Makes no progress calls.
[[nodiscard]] EngineResult customize_image(CardDevice& device, const ProvisionConfig& config);

}  // namespace vexmora
