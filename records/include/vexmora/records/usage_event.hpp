#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// The lines of the usage-event log: the common members first, then the event's own, absent
// optional members left out.
struct UsageEventCommon {
  std::string event;  // "flash" or "download"
  std::string job_id;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string outcome;  // "success", "failed" or "cancelled"
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;

  static void describe(json::Fields<UsageEventCommon>& f) {
    f.name("UsageEventCommon");
    f("event", &UsageEventCommon::event);
    f("job_id", &UsageEventCommon::job_id);
    f("app_version", &UsageEventCommon::app_version);
    f("os", &UsageEventCommon::os);
    f("arch", &UsageEventCommon::arch);
    f("outcome", &UsageEventCommon::outcome);
    f("duration_ms", &UsageEventCommon::duration_ms);
    f("error", &UsageEventCommon::error).omit_when_absent();
  }
};

// Which kinds of first-boot settings a card received, without any of their values.
struct ProvisionSummary {
  bool wifi = false;
  bool hostname = false;
  std::string remote;  // "off", "tailscale" or "headscale"
  std::string ssh;     // "image-default", "key", "password" or "disabled"
  bool encryption = false;
  std::string init_format;
  bool operator==(const ProvisionSummary&) const = default;

  static void describe(json::Fields<ProvisionSummary>& f) {
    f.name("ProvisionSummary");
    f("wifi", &ProvisionSummary::wifi);
    f("hostname", &ProvisionSummary::hostname);
    f("remote", &ProvisionSummary::remote);
    f("ssh", &ProvisionSummary::ssh);
    f("encryption", &ProvisionSummary::encryption);
    f("init_format", &ProvisionSummary::init_format);
  }
};

struct FlashUsageEvent {
  UsageEventCommon common;
  ProvisionSummary summary;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
  bool verified = false;
  std::optional<std::string> failed_at;
  std::optional<std::uint64_t> decompress_ms, write_ms, verify_ms, customize_ms;
  std::optional<double> write_mbps;
  std::optional<std::vector<std::string>> diag;

  static void describe(json::Fields<FlashUsageEvent>& f) {
    f.name("FlashUsageEvent");
    f.flatten(&FlashUsageEvent::common);
    f.flatten(&FlashUsageEvent::summary);
    f("image_bytes", &FlashUsageEvent::image_bytes);
    f("compressed", &FlashUsageEvent::compressed);
    f("verified", &FlashUsageEvent::verified);
    f("failed_at", &FlashUsageEvent::failed_at).omit_when_absent();
    f("decompress_ms", &FlashUsageEvent::decompress_ms).omit_when_absent();
    f("write_ms", &FlashUsageEvent::write_ms).omit_when_absent();
    f("verify_ms", &FlashUsageEvent::verify_ms).omit_when_absent();
    f("customize_ms", &FlashUsageEvent::customize_ms).omit_when_absent();
    f("write_mbps", &FlashUsageEvent::write_mbps).omit_when_absent();
    f("diag", &FlashUsageEvent::diag).omit_when_absent();
  }
};

// bytes is 0 on failure; mbps only when the engine spent transfer time on a download that was
// not served from cache.
struct DownloadUsageEvent {
  UsageEventCommon common;
  std::uint64_t bytes = 0;
  bool cached = false;
  std::optional<double> mbps;
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;

  static void describe(json::Fields<DownloadUsageEvent>& f) {
    f.name("DownloadUsageEvent");
    f.flatten(&DownloadUsageEvent::common);
    f("bytes", &DownloadUsageEvent::bytes);
    f("cached", &DownloadUsageEvent::cached);
    f("mbps", &DownloadUsageEvent::mbps).omit_when_absent();
    f("retries", &DownloadUsageEvent::retries);
    f("restarts", &DownloadUsageEvent::restarts);
    f("resumed_bytes", &DownloadUsageEvent::resumed_bytes);
  }
};

}  // namespace vexmora::records
