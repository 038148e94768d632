#pragma once

#include "vexmora/app/state.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/flasher-ops/flash_job.hpp"

namespace vexmora::app {

// What "flash_image" hands its job: the injected handle and state, then the page's arguments.
struct FlashRequest {
  desktop::AppHandle app;
  FlasherState* state = nullptr;
  FlashJobRequest job;
};

// The state's flags as the flash job names them: the first flag is what running work polls
// (stop), the second tells a cancelled job from a failed one (cancel_requested).
FlashFlags flash_flags(const FlasherState& state);

// The "cancel_flash" command: raises cancel_requested, then stop. Never fails; answers null.
void cancel_flash(FlasherState& state);

}  // namespace vexmora::app
