#pragma once

#include "vexmora/app/commands.hpp"
#include "vexmora/app/flash_request.hpp"
#include "vexmora/base/result.hpp"

namespace vexmora::app {

// The body of "flash_image": runs the job to its end, progress reaching every window as
// "flasher:flash-progress"; the answer is the package outcome as JSON, or the job's error text.
Result<JsonText> run_flash_image(AppHandle app, FlasherState& state, FlashJobRequest request);

}  // namespace vexmora::app
