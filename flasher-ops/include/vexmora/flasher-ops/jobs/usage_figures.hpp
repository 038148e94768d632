#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"

namespace vexmora {

// What a finished flash job knows for its usage event.
struct FlashJobFigures {
  std::string job_id;
  std::string app_version;
  std::optional<std::string> error;  // none: the job succeeded
  bool cancel_requested = false;     // read once, when the job ends
  std::optional<std::uint64_t> decompress_ms;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
  std::vector<PhaseLog::Phase> phases;
  std::vector<std::string> diagnostics;
  records::ProvisionSummary summary;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// The "flash" event: outcome, phase durations, write speed, and on failure the phase it stopped
// in ("prepare", "decompress" or "launch" when the helper reported none) and its diagnostics.
records::FlashUsageEvent flash_event_figures(const FlashJobFigures& figures);

}  // namespace vexmora
