#pragma once

// STAND-INS, each behind one function, for engine entry points that are being added elsewhere
// right now. Replace each body with a call to the real function once it is on main, then delete
// this file.

#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-ops/flash_jobs.hpp"

namespace vexmora::pending {

// STAND-IN for the engine's customize_image: the core with a null customisation.
inline RoadResult customize_image(CardDevice& device, const ProvisionConfig&) {
  if (auto done = customize_image_in_place(device, nullptr); !done) return fail(done.error());
  return std::optional<VexmoradOutcome>();
}

// STAND-IN for the engine's flash_to_device: the core with a null customisation.
inline RoadResult flash_to_device(CardDevice& device, ImageSource& image,
                                  const FlashOptions& options, const ProvisionConfig&,
                                  const EngineProgress& progress) {
  if (auto done = write_image_to_device(device, image, options, progress, nullptr); !done) {
    return fail(done.error());
  }
  return std::optional<VexmoradOutcome>();
}

}  // namespace vexmora::pending
