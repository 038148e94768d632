#include "vexmora/app/flash_command.hpp"

namespace vexmora::app {

Result<VexmoradOutcome> run_flash_request(const FlashRequest& request) {
  FlashJobOptions options;
  options.app_version = request.app.package_info().version.text();
  desktop::AppHandle app = request.app;
  auto emit = [app](std::string event, std::string payload) {
    app.emit(std::move(event), std::move(payload));
  };
  return run_flash_job(request.job, flash_flags(*request.state), emit, options);
}

Result<VexmoradOutcome> flash_image(
    desktop::AppHandle app, FlasherState& state, std::string job_id, std::string image_path,
    std::string target_disk, std::optional<WifiConfig> wifi, std::optional<std::string> hostname,
    std::optional<TailscaleConfig> tailscale, std::optional<AccessConfig> access,
    std::optional<EncryptionConfig> encryption, bool fight_mode,
    std::optional<RestoreChoice> restore, std::optional<CloudEnrollment> cloud_enroll,
    InitFormat init_format) {
  FlashRequest request{.app = std::move(app),
                       .state = &state,
                       .job = {.job_id = std::move(job_id),
                               .image_path = std::move(image_path),
                               .target_disk = std::move(target_disk),
                               .wifi = std::move(wifi),
                               .hostname = std::move(hostname),
                               .tailscale = std::move(tailscale),
                               .access = std::move(access),
                               .encryption = std::move(encryption),
                               .fight_mode = fight_mode,
                               .restore = std::move(restore),
                               .cloud_enroll = std::move(cloud_enroll),
                               .init_format = init_format}};
  return run_flash_request(request);
}

}  // namespace vexmora::app
