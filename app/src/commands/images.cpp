/*
 * Lists releases, downloads an image and prepares images for writing. The download is the long
 * one: it fills the download slot of the JobWatch that flash jobs also use, so a page loaded later
 * can follow it and collect its answer.
 */
#include "commands/args.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/images/image_commands.hpp"
#include "vexmora/flasher-ops/images/image_download.hpp"
#include "vexmora/flasher-ops/images/releases.hpp"

namespace vexmora::app::commands {

Result<JsonText> list_releases(AppHandle, ListReleasesArgs args) {
  auto releases = vexmora::list_releases(args.channel, args.board);
  if (!releases) return fail(releases.error());
  return JsonText{records::write_releases_response(*releases)};
}

Result<JsonText> download_image(AppHandle app, DownloadImageArgs args) {
  auto& state = app.state<FlasherState>();
  auto tracker =
      std::make_shared<JobTracker>(state.jobs, JobKind::download, args.job_id, json::write(args));
  DownloadImageOptions options{.app_version = app.package_info().version.to_string()};
  // The tracker gets a copy of the progress before the event is moved out to the windows. The job
  // runs with the same stop and cancel flags as a flash, so cancel_flash reaches it too.
  auto emit = [app, tracker](std::string event, std::string payload) {
    if (event == kDownloadProgressEvent) tracker->progress(payload);
    app.emit(std::move(event), std::move(payload));
  };
  auto image = run_download_image(args.job_id, args.download_url, args.checksum_url,
                                  flash_flags(state), emit, options);
  Result<JsonText> answer = image
                                ? Result<JsonText>(JsonText{records::write_prepared_image(*image)})
                                : fail(image.error());
  tracker->end(answer);
  return answer;
}

Status prepare_image(AppHandle, ImagePathArgs args) {
  return vexmora::prepare_image(args.image_path);
}

// Has no error path of its own: whatever prepare_vexmorad returns is written as the outcome.
JsonText prepare_vexmorad(AppHandle, PrepareVexmoradArgs args) {
  return {write_vexmorad_outcome(vexmora::prepare_vexmorad(args.image))};
}

}  // namespace vexmora::app::commands
