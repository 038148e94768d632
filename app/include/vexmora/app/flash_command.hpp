#pragma once

#include <optional>
#include <string>

#include "vexmora/app/flash_request.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/restore_backup_min.hpp"

namespace vexmora::app {

// The job of a read request: progress reaches every window as "flasher:flash-progress".
Result<VexmoradOutcome> run_flash_request(const FlashRequest& request);

// The "flash_image" command with its arguments in the table's order. Blocks until the write has
// ended; the dispatcher runs it as a task and writes the outcome with write_vexmorad_outcome.
Result<VexmoradOutcome> flash_image(
    desktop::AppHandle app, FlasherState& state, std::string job_id, std::string image_path,
    std::string target_disk, std::optional<WifiConfig> wifi, std::optional<std::string> hostname,
    std::optional<TailscaleConfig> tailscale, std::optional<AccessConfig> access,
    std::optional<EncryptionConfig> encryption, bool fight_mode,
    std::optional<RestoreChoice> restore, std::optional<CloudEnrollment> cloud_enroll,
    InitFormat init_format);

}  // namespace vexmora::app
