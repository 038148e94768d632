#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

#include <algorithm>

#include "diagnostics/usage_events_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/records/usage_event.hpp"

namespace vexmora {
namespace {

bool encryption_complete(const EncryptionConfig& e) {
  if (e.tang_servers.empty() || trim(e.recovery_key, kCWhitespace).empty()) return false;
  if (e.threshold < 1 || e.threshold > e.tang_servers.size()) return false;
  return std::all_of(e.tang_servers.begin(), e.tang_servers.end(), [](const TangServer& t) {
    return !trim(t.url, kCWhitespace).empty() && !trim(t.adv, kCWhitespace).empty();
  });
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view usage_event_os() {
  return "linux";
}

std::string_view usage_event_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

ProvisionSummary summarize_provision_config(const ProvisionConfig& config) {
  ProvisionSummary s;
  s.wifi = config.wifi.has_value();
  s.hostname = config.hostname && !trim(*config.hostname, kCWhitespace).empty();
  if (!config.tailscale) {
    s.remote = "off";
  } else {
    s.remote =
        trim(config.tailscale->control_server, kCWhitespace).empty() ? "tailscale" : "headscale";
  }
  if (!config.access) {
    s.ssh = "image-default";
  } else {
    switch (config.access->ssh) {
      case SshMode::KeyOnly:
        s.ssh = "key";
        break;
      case SshMode::Password:
        s.ssh = "password";
        break;
      case SshMode::Disabled:
        s.ssh = "disabled";
        break;
    }
  }
  s.encryption = config.encryption && encryption_complete(*config.encryption);
  s.init_format = std::string(init_format_text(config.init_format));
  return s;
}

std::optional<std::uint64_t> phase_duration_ms(std::span<const PhaseEntry> phases,
                                               std::string_view name,
                                               std::chrono::steady_clock::time_point end) {
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (phases[i].name != name) continue;
    auto until = i + 1 < phases.size() ? phases[i + 1].start : end;
    return whole_ms(until - phases[i].start);
  }
  return std::nullopt;
}

namespace {

// The common members of every usage event, the error text scrubbed.
template <typename Event>
Event with_common(const UsageEventCommon& c) {
  Event e;
  e.event = c.event;
  e.job_id = c.job_id;
  e.app_version = c.app_version;
  e.os = c.os;
  e.arch = c.arch;
  e.outcome = c.outcome;
  e.duration_ms = c.duration_ms;
  if (c.error) e.error = scrub_event_text(*c.error);
  return e;
}

void record_line(const std::optional<std::filesystem::path>& dir, const std::string& line) {
  auto log = dir ? events_log_path(*dir) : events_log_path();
  if (!log) return;
  append_event_line(*log, line);
  start_usage_upload();
}

}  // namespace

std::string write_flash_event(const UsageEventCommon& common, const FlashEventFields& f) {
  auto e = with_common<records::FlashUsageEvent>(common);
  e.wifi = f.summary.wifi;
  e.hostname = f.summary.hostname;
  e.remote = f.summary.remote;
  e.ssh = f.summary.ssh;
  e.encryption = f.summary.encryption;
  e.init_format = f.summary.init_format;
  e.image_bytes = f.image_bytes;
  e.compressed = f.compressed;
  e.verified = f.verified;
  e.failed_at = f.failed_at;
  e.decompress_ms = f.decompress_ms;
  e.write_ms = f.write_ms;
  e.verify_ms = f.verify_ms;
  e.customize_ms = f.customize_ms;
  e.write_mbps = f.write_mbps;
  if (f.diag) {
    e.diag.emplace();
    for (const auto& line : *f.diag) e.diag->push_back(scrub_event_text(line));
  }
  return json::write(e);
}

void record_flash_event(const UsageEventCommon& common, const FlashEventFields& fields,
                        const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_flash_event(common, fields));
}

std::string write_download_event(const DownloadEvent& d) {
  auto e = with_common<records::DownloadUsageEvent>(d.common);
  e.bytes = d.bytes;
  e.cached = d.cached;
  e.mbps = d.mbps;
  e.retries = d.retries;
  e.restarts = d.restarts;
  e.resumed_bytes = d.resumed_bytes;
  return json::write(e);
}

void record_download_event(const DownloadEvent& event,
                           const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_download_event(event));
}

}  // namespace vexmora
