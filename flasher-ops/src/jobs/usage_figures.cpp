#include "vexmora/flasher-ops/jobs/usage_figures.hpp"

#include <algorithm>

namespace vexmora {

FlashEvent flash_event_figures(const FlashJobFigures& in) {
  FlashEvent ev;
  auto& c = ev.common;
  c.event = "flash";
  c.job_id = in.job_id;
  c.app_version = in.app_version;
  c.os = usage_event_os();
  c.arch = usage_event_arch();
  c.duration_ms =
      in.end > in.start
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(in.end - in.start).count())
          : 0;
  auto& f = ev.fields;
  f.summary = in.summary;
  f.image_bytes = in.image_bytes;
  f.compressed = in.compressed;
  f.decompress_ms = in.decompress_ms;
  f.write_ms = phase_duration_ms(in.phases, "write", in.end);
  f.verify_ms = phase_duration_ms(in.phases, "verify", in.end);
  f.customize_ms = phase_duration_ms(in.phases, "customize", in.end);
  f.verified = std::any_of(in.phases.begin(), in.phases.end(),
                           [](const PhaseLog::Phase& p) { return p.name == "verify"; });
  if (!in.error) {
    c.outcome = "success";
  } else {
    c.outcome = in.cancel_requested ? "cancelled" : "failed";
    c.error = *in.error;
    if (!in.phases.empty()) {
      f.failed_at = in.phases.back().name;
    } else if (in.decompress_ms) {
      f.failed_at = "launch";
    } else if (in.compressed) {
      f.failed_at = "decompress";
    } else {
      f.failed_at = "prepare";
    }
    if (!in.diagnostics.empty()) f.diag = in.diagnostics;
  }
  if (f.write_ms && *f.write_ms > 0) {
    f.write_mbps = (static_cast<double>(in.image_bytes) / 1'000'000.0) /
                   (static_cast<double>(*f.write_ms) / 1000.0);
  }
  return ev;
}

}  // namespace vexmora
