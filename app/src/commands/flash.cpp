#include "commands/args.hpp"

namespace vexmora::app::commands {

FlashFlags flash_flags(const FlasherState& state) {
  return {.stop = state.cancel_download, .cancel_requested = state.cancel_flash};
}

void raise_flash_cancel(FlasherState& state) {
  // cancel_requested first: a job that sees stop raised then reads it as cancelled.
  state.cancel_flash->store(true);
  state.cancel_download->store(true);
}

// Runs the job to its end, progress reaching every window as "flasher:flash-progress"; the
// answer is the package outcome, or the job's error text.
Result<JsonText> flash_image(AppHandle app, FlashJobRequest request) {
  FlashJobOptions options;
  options.app_version = app.package_info().version.to_string();
  auto emit = [app](std::string event, std::string payload) {
    app.emit(std::move(event), std::move(payload));
  };
  auto outcome =
      run_flash_job(std::move(request), flash_flags(app.state<FlasherState>()), emit, options);
  if (!outcome) return fail(outcome.error());
  return JsonText{write_vexmorad_outcome(*outcome)};
}

void cancel_flash(AppHandle app) {
  raise_flash_cancel(app.state<FlasherState>());
}

}  // namespace vexmora::app::commands
