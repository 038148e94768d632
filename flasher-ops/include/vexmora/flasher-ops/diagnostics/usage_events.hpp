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

struct ProvisionSummary {
  bool wifi = false;
  bool hostname = false;
  std::string remote;  // "off", "tailscale" or "headscale"
  std::string ssh;     // "image-default", "key", "password" or "disabled"
  bool encryption = false;
  std::string init_format;
  bool operator==(const ProvisionSummary&) const = default;
};

ProvisionSummary summarize_provision_config(const ProvisionConfig& config);

// Whole milliseconds from the first phase of that name to the phase after it, or to end when it
// is the last; none when no phase has the name.
std::optional<std::uint64_t> phase_duration_ms(std::span<const PhaseEntry> phases,
                                               std::string_view name,
                                               std::chrono::steady_clock::time_point end);

struct UsageEventCommon {
  std::string event;
  std::string job_id;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string outcome;  // "success", "failed" or "cancelled"
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
};

struct FlashEventFields {
  ProvisionSummary summary;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
  bool verified = false;
  std::optional<std::string> failed_at;
  std::optional<std::uint64_t> decompress_ms;
  std::optional<std::uint64_t> write_ms;
  std::optional<std::uint64_t> verify_ms;
  std::optional<std::uint64_t> customize_ms;
  std::optional<double> write_mbps;
  std::optional<std::vector<std::string>> diag;
};

// The event as one compact JSON object, members in the order of the two records, absent optional
// members left out.
std::string write_flash_event(const UsageEventCommon& common, const FlashEventFields& fields);

// Appends the event as one line to the event log in dir (none: the log folder), creating the
// folder when missing, then starts one upload. Failures are swallowed: recording never fails a
// job.
void record_flash_event(const UsageEventCommon& common, const FlashEventFields& fields,
                        const std::optional<std::filesystem::path>& dir = std::nullopt);

// What a finished image download reports. common.event is "download"; bytes is 0 on failure;
// mbps only when the engine spent transfer time on a download that was not served from cache.
struct DownloadEvent {
  UsageEventCommon common;
  std::uint64_t bytes = 0;
  bool cached = false;
  std::optional<double> mbps;
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;
};

std::string write_download_event(const DownloadEvent& event);

// As record_flash_event, for the "download" line.
void record_download_event(const DownloadEvent& event,
                           const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace vexmora
