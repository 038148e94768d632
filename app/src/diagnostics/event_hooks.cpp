#include "vexmora/app/services.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_upload.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"

namespace vexmora::app {

void install_crash_hook(desktop::AppHandle app) {
  // Every line recorded from here on, the jobs' own included, starts one upload on a task.
  set_usage_upload_starter([app] {
    auto unobserved = app.spawn([app] { send_telemetry_batch(app); }, {.name = "telemetry"});
  });
  // Turning usage sharing on counts the events recorded before it as sent.
  set_install_id_hook([] { mark_log_sent(); });
  vexmora::install_crash_hook({.app_version = app.package_info().version.to_string()});
}

void send_telemetry_batch(desktop::AppHandle) {
  vexmora::send_telemetry_batch();
}

}  // namespace vexmora::app
