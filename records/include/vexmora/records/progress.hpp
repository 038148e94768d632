#pragma once

#include <cstdint>
#include <string>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// The payload of a flash job's progress event to the page.
struct FlashProgress {
  std::string phase;  // "decompressing", "writing", "verifying" or "customizing"
  std::uint64_t bytes_processed = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;  // not finite: written as null
  std::uint64_t speed_bps = 0;
  bool operator==(const FlashProgress&) const = default;

  static void describe(json::Fields<FlashProgress>& f) {
    f.name("FlashProgress");
    f("phase", &FlashProgress::phase);
    f("bytes_processed", &FlashProgress::bytes_processed);
    f("total_bytes", &FlashProgress::total_bytes);
    f("percent", &FlashProgress::percent);
    f("speed_bps", &FlashProgress::speed_bps);
  }
};

// The payload of an image download's progress event to the page.
struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0: no size declared yet
  double percent = 0.0;           // not finite: written as null
  std::uint64_t speed_bps = 0;
  bool operator==(const DownloadProgress&) const = default;

  static void describe(json::Fields<DownloadProgress>& f) {
    f.name("DownloadProgress");
    f("downloaded_bytes", &DownloadProgress::downloaded_bytes);
    f("total_bytes", &DownloadProgress::total_bytes);
    f("percent", &DownloadProgress::percent);
    f("speed_bps", &DownloadProgress::speed_bps);
  }
};

}  // namespace vexmora::records
