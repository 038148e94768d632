#include "vexmora/app/flash_request.hpp"

namespace vexmora::app {

FlashFlags flash_flags(const FlasherState& state) {
  return {.stop = state.cancel_download, .cancel_requested = state.cancel_flash};
}

void raise_flash_cancel(FlasherState& state) {
  // cancel_requested first: a job that sees stop raised then reads it as cancelled.
  state.cancel_flash->store(true);
  state.cancel_download->store(true);
}

FlashJobRequest flash_job_request(FlashRequest request) {
  std::optional<vexmora::RestoreChoice> restore;
  if (request.restore) {
    const auto& id = request.restore->backup;
    restore = vexmora::RestoreChoice{id.is_string() ? id.get<std::string>() : id.dump(),
                                     request.restore->same_drone};
  }
  return {.job_id = std::move(request.job_id),
          .image_path = std::move(request.image_path),
          .target_disk = std::move(request.target_disk),
          .wifi = std::move(request.wifi),
          .hostname = std::move(request.hostname),
          .tailscale = std::move(request.tailscale),
          .access = std::move(request.access),
          .encryption = std::move(request.encryption),
          .fight_mode = request.fight_mode,
          .restore = std::move(restore),
          .cloud_enroll = std::move(request.cloud_enroll),
          .init_format = request.init_format};
}

}  // namespace vexmora::app
