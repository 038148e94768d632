/*
 * Ties the app's events to the event log, the usage uploads and the watched jobs. The installers
 * copy the app handle into callbacks that run later, and the lines recorded here carry the package
 * version. When the main window's page ends, its running jobs are orphaned for the next page and
 * the debug requests waiting on it are released.
 */
#include "commands/args.hpp"
#include "vexmora/app/debug_api.hpp"
#include "vexmora/app/services.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_upload.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"

namespace vexmora::app {

void install_upload_starter(desktop::AppHandle app) {
  // Every line recorded from here on, the jobs' own included, starts one upload on a task.
  set_usage_upload_starter([app] {
    auto unobserved = app.spawn([app] { send_usage_batch(app); }, {.name = "telemetry"});
  });
  set_settings_event_hook([app](std::string_view event, const json::Value& props) {
    record_event(event, props, {.app_version = app.package_info().version.to_string()});
  });
}

void install_crash_hook(desktop::AppHandle app) {
  vexmora::install_crash_hook({.app_version = app.package_info().version.to_string()});
}

void handle_page_ended(desktop::AppHandle app, desktop::Window& window,
                       desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEvent::Kind::PageEnded || window.label() != "main") return;
  json::Value props = json::Value::object();
  props["reason"] = event.page_end_reason;
  props["reloaded"] = event.page_reloaded;
  record_event("web_process_terminated", props,
               {.app_version = app.package_info().version.to_string()});
  commands::orphan_running_jobs(*app.state<FlasherState>().jobs);
  // Wakes the callers blocked in forward_to_window, which then reply 503 instead of waiting out
  // their limit.
  release_pending(app.state<Pending>());
}

// The text callback holds a share of jobs, so the watch lives as long as the notice may ask for
// it.
desktop::PageNotice page_notice(std::shared_ptr<JobWatch> jobs) {
  return {.text = [jobs] { return commands::given_up_notice(*jobs); },
          .show_diagnostics = [] { return commands::reveal_event_log_folder(); }};
}

void send_usage_batch(desktop::AppHandle) {
  vexmora::send_usage_batch();
}

}  // namespace vexmora::app
