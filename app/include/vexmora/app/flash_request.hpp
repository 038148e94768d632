#pragma once

#include "vexmora/app/commands.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/flasher-ops/jobs/flash_job.hpp"

namespace vexmora::app {

// The state's flags as the flash job names them: the first flag is what running work polls
// (stop), the second tells a cancelled job from a failed one (cancel_requested).
FlashFlags flash_flags(const FlasherState& state);

// The body of "cancel_flash": raises cancel_requested, then stop. Never fails.
void raise_flash_cancel(FlasherState& state);

}  // namespace vexmora::app
