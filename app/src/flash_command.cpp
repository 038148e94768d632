/*
 * Runs one flash job and turns its outcome into JSON text for the caller, or passes its error on;
 * meanwhile the job's events go out through the app, and a cancel reaches it through flags shared
 * with the state.
 */
#include "vexmora/app/flash_command.hpp"

namespace vexmora::app {

Result<JsonText> run_flash_image(AppHandle app, FlasherState& state, FlashJobRequest request) {
  FlashJobOptions options;
  options.app_version = app.package_info().version.to_string();
  auto emit = [app](std::string event, std::string payload) {
    app.emit(std::move(event), std::move(payload));
  };
  auto outcome = run_flash_job(std::move(request), flash_flags(state), emit, options);
  if (!outcome) return fail(outcome.error());
  return JsonText{write_vexmorad_outcome(*outcome)};
}

}  // namespace vexmora::app
