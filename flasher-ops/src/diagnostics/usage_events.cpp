/*
 * Turns flash and download events into log lines and condenses a provisioning configuration into a
 * summary for them. The write functions scrub a copy of the event and return its JSON; the record
 * functions pass that text to the event log and then start an upload. The summary holds only
 * yes-or-no flags and fixed words, so names, keys and server addresses from the configuration stay
 * out of it.
 */
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

#include <algorithm>

#include "diagnostics/usage_events_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/records/usage_event.hpp"

namespace vexmora {
namespace {

// True only for a usable setup: a recovery key, a URL and an advertisement for every server, and a
// threshold from 1 to the number of servers. Two servers with a threshold of 3 count as
// incomplete.
bool encryption_complete(const EncryptionConfig& e) {
  if (e.tang_servers.empty() || trim(e.recovery_key, kCWhitespace).empty()) return false;
  if (e.threshold < 1 || e.threshold > e.tang_servers.size()) return false;
  return std::all_of(e.tang_servers.begin(), e.tang_servers.end(), [](const TangServer& t) {
    return !trim(t.url, kCWhitespace).empty() && !trim(t.adv, kCWhitespace).empty();
  });
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  // A negative span would turn into a huge number in the unsigned result, so it becomes 0.
  // Fractions are cut off: 1.9 ms gives 1.
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view usage_event_os() {
  return "linux";
}

// Names the architecture this build was made for, so a 32-bit x86 build reports "x86" on a 64-bit
// system too.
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

records::ProvisionSummary summarize_provision_config(const ProvisionConfig& config) {
  records::ProvisionSummary s;
  s.wifi = config.wifi.has_value();
  // A name of nothing but whitespace counts as not set.
  s.hostname = config.hostname && !trim(*config.hostname, kCWhitespace).empty();
  if (!config.tailscale) {
    s.remote = "off";
  } else {
    // A blank control server stands for the default service; anything else is reported as
    // "headscale" without the address.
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

// A phase lasts until the next entry starts, and the last one until end. With starts at 0 and 400
// ms and end at 1000 ms, the phases take 400 and 600 ms. Entries must be in order of start; for a
// repeated name the first one counts, and an unknown name gives no value.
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

// The event's error text scrubbed, the same for every usage event.
void scrub_common(records::UsageEventCommon& common) {
  if (common.error) common.error = scrub_event_text(*common.error);
}

// Expects a line that is already scrubbed, since it goes to the log unchanged. The upload starts
// after the append so that it can include this line.
void record_line(const std::optional<std::filesystem::path>& dir, const std::string& line) {
  auto log = dir ? events_log_path(*dir) : events_log_path();
  if (!log) return;
  append_event_line(*log, line);
  start_usage_upload();
}

}  // namespace

std::string write_flash_event(const records::FlashUsageEvent& event) {
  records::FlashUsageEvent e = event;
  scrub_common(e.common);
  if (e.diag) {
    // Diagnostic lines are free text like the error, so each gets the same scrubbing before it is
    // written.
    for (auto& line : *e.diag) line = scrub_event_text(line);
  }
  return json::write(e);
}

void record_flash_event(const records::FlashUsageEvent& event,
                        const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_flash_event(event));
}

std::string write_download_event(const records::DownloadUsageEvent& event) {
  records::DownloadUsageEvent e = event;
  scrub_common(e.common);
  return json::write(e);
}

void record_download_event(const records::DownloadUsageEvent& event,
                           const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_download_event(event));
}

}  // namespace vexmora
