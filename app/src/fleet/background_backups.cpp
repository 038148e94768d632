#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vexmora/app/services.hpp"  // IWYU pragma: associated
#include "vexmora/app/state.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"
#include "vexmora/flasher-ops/networks/device_probe.hpp"
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora::app {

namespace {

constexpr std::chrono::seconds kBackupPeriod{600};

}  // namespace

void run_background_backups(desktop::AppHandle app) {
  InFlight& in_flight = app.state<InFlight>();
  const std::string version = app.package_info().version.to_string();
  const BackupCycleServices services{
      .peers = [] { return read_local_tailscale_status().peers; },
      .probe =
          [](const std::vector<std::string>& urls) { return devices::probe_device_urls(urls); },
      .announce = [app] { app.emit("flasher:backups-changed", "null"); },
      .report_failure =
          [version](std::string_view what) {
            json::Value props = json::Value::object();
            props["message"] = std::string(what);
            record_event("backup_failed", props, {.app_version = version});
          },
      .problems = &app.state<BackupProblems>(),
      // One line per device and reason: a device that fails the same way every pass is told
      // once, and again when its reason changes or after a backup of it succeeded.
      .report_problem =
          [version](const BackupProblem& problem) {
            json::Value props = json::Value::object();
            props["device"] = problem.source;
            props["hostname"] = problem.host_name;
            props["message"] = problem.reason;
            record_event("backup_failed", props, {.app_version = version});
          },
  };
  // Ticks fall every period from the start, the first at once; a pass that overruns is followed
  // at once by the ones it missed.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(next);
    run_backup_cycle(backups_dir(), {in_flight.mutex, in_flight.urls}, services);
    next += kBackupPeriod;
  }
}

}  // namespace vexmora::app
