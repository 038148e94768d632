#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// The lines of the usage-event log: the common members first, then the event's own, absent
// optional members left out.
template <typename T>
void describe_usage_common(json::Fields<T>& f) {
  f("event", &T::event);
  f("job_id", &T::job_id);
  f("app_version", &T::app_version);
  f("os", &T::os);
  f("arch", &T::arch);
  f("outcome", &T::outcome);
  f("duration_ms", &T::duration_ms);
  f("error", &T::error).omit_when_absent();
}

struct FlashUsageEvent {
  std::string event, job_id, app_version, os, arch, outcome;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  bool wifi = false;
  bool hostname = false;
  std::string remote;
  std::string ssh;
  bool encryption = false;
  std::string init_format;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
  bool verified = false;
  std::optional<std::string> failed_at;
  std::optional<std::uint64_t> decompress_ms, write_ms, verify_ms, customize_ms;
  std::optional<double> write_mbps;
  std::optional<std::vector<std::string>> diag;

  static void describe(json::Fields<FlashUsageEvent>& f) {
    f.name("FlashUsageEvent");
    describe_usage_common(f);
    f("wifi", &FlashUsageEvent::wifi);
    f("hostname", &FlashUsageEvent::hostname);
    f("remote", &FlashUsageEvent::remote);
    f("ssh", &FlashUsageEvent::ssh);
    f("encryption", &FlashUsageEvent::encryption);
    f("init_format", &FlashUsageEvent::init_format);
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

struct DownloadUsageEvent {
  std::string event, job_id, app_version, os, arch, outcome;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  bool cached = false;
  std::optional<double> mbps;
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;

  static void describe(json::Fields<DownloadUsageEvent>& f) {
    f.name("DownloadUsageEvent");
    describe_usage_common(f);
    f("bytes", &DownloadUsageEvent::bytes);
    f("cached", &DownloadUsageEvent::cached);
    f("mbps", &DownloadUsageEvent::mbps).omit_when_absent();
    f("retries", &DownloadUsageEvent::retries);
    f("restarts", &DownloadUsageEvent::restarts);
    f("resumed_bytes", &DownloadUsageEvent::resumed_bytes);
  }
};

}  // namespace vexmora::records
