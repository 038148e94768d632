/*
 * Builds one usage event from the figures a finished job collected. Times come from the phase log
 * and the job's start and end, and an error, if there is one, decides the outcome and where the
 * job is said to have failed.
 */
#include "vexmora/flasher-ops/jobs/usage_figures.hpp"

#include <algorithm>

namespace vexmora {

records::FlashUsageEvent flash_event_figures(const FlashJobFigures& in) {
  records::FlashUsageEvent ev;
  auto& c = ev.common;
  c.event = "flash";
  c.job_id = in.job_id;
  c.app_version = in.app_version;
  c.os = usage_event_os();
  c.arch = usage_event_arch();
  // The difference is cast to an unsigned type, so an end at or before the start must give 0
  // rather than wrap to a huge number.
  c.duration_ms =
      in.end > in.start
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(in.end - in.start).count())
          : 0;
  ev.summary = in.summary;
  ev.image_bytes = in.image_bytes;
  ev.compressed = in.compressed;
  ev.decompress_ms = in.decompress_ms;
  ev.write_ms = phase_duration_ms(in.phases, "write", in.end);
  ev.verify_ms = phase_duration_ms(in.phases, "verify", in.end);
  ev.customize_ms = phase_duration_ms(in.phases, "customize", in.end);
  ev.verified = std::any_of(in.phases.begin(), in.phases.end(),
                            [](const PhaseLog::Phase& p) { return p.name == "verify"; });
  if (!in.error) {
    c.outcome = "success";
  } else {
    c.outcome = in.cancel_requested ? "cancelled" : "failed";
    c.error = *in.error;
    // The last phase logged is the one that failed. With no phase, the figures tell how far the
    // job came: a decompress time means unpacking had finished, and a compressed image without one
    // means it had not.
    if (!in.phases.empty()) {
      ev.failed_at = in.phases.back().name;
    } else if (in.decompress_ms) {
      ev.failed_at = "launch";
    } else if (in.compressed) {
      ev.failed_at = "decompress";
    } else {
      ev.failed_at = "prepare";
    }
    if (!in.diagnostics.empty()) ev.diag = in.diagnostics;
  }
  if (ev.write_ms && *ev.write_ms > 0) {
    // Decimal megabytes per second: 3,000,000,000 bytes in 60,000 ms is 3000 / 60 = 50.0. The test
    // for a time above 0 keeps the division valid.
    ev.write_mbps = (static_cast<double>(in.image_bytes) / 1'000'000.0) /
                    (static_cast<double>(*ev.write_ms) / 1000.0);
  }
  return ev;
}

}  // namespace vexmora
