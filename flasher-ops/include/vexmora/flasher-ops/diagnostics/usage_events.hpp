#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/records/usage_event.hpp"

// The jobs' usage events: the "flash" and "download" lines with their members in a fixed order,
// the provisioning summary and the phase durations the flash line is made of.
namespace vexmora {

// This build's platform as usage events name it.
std::string_view usage_event_os();
std::string_view usage_event_arch();

// One phase of a job as the helper reported it: its name and when it began.
struct PhaseEntry {
  std::string name;
  std::chrono::steady_clock::time_point start;
};

records::ProvisionSummary summarize_provision_config(const ProvisionConfig& config);

// Whole milliseconds from the first phase of that name to the phase after it, or to end when it
// is the last; none when no phase has the name.
std::optional<std::uint64_t> phase_duration_ms(std::span<const PhaseEntry> phases,
                                               std::string_view name,
                                               std::chrono::steady_clock::time_point end);

// The event as one compact JSON object, members in the order of the record, absent optional
// members left out; the error text and the diagnostic lines scrubbed.
std::string write_flash_event(const records::FlashUsageEvent& event);

// Appends the event as one line to the event log in dir (none: the log folder), creating the
// folder when missing, then starts one upload. Failures are swallowed: recording never fails a
// job.
void record_flash_event(const records::FlashUsageEvent& event,
                        const std::optional<std::filesystem::path>& dir = std::nullopt);

// As record_flash_event, for the "download" line.
void record_download_event(const records::DownloadUsageEvent& event,
                           const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace vexmora
