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
  DownloadImageOptions options{.app_version = app.package_info().version.to_string()};
  auto emit = [app](std::string event, std::string payload) {
    app.emit(std::move(event), std::move(payload));
  };
  auto image = run_download_image(args.job_id, args.download_url, args.checksum_url,
                                  flash_flags(app.state<FlasherState>()), emit, options);
  if (!image) return fail(image.error());
  return JsonText{records::write_prepared_image(*image)};
}

Status prepare_image(AppHandle, ImagePathArgs args) {
  return vexmora::prepare_image(args.image_path);
}

JsonText prepare_vexmorad(AppHandle, PrepareVexmoradArgs args) {
  return {write_vexmorad_outcome(vexmora::prepare_vexmorad(args.image))};
}

}  // namespace vexmora::app::commands
