#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

#include <algorithm>

#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {
namespace {

std::string_view trim_ws(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool encryption_complete(const EncryptionConfig& e) {
  if (e.tang_servers.empty() || trim_ws(e.recovery_key).empty()) return false;
  if (e.threshold < 1 || e.threshold > e.tang_servers.size()) return false;
  return std::all_of(e.tang_servers.begin(), e.tang_servers.end(), [](const TangServer& t) {
    return !trim_ws(t.url).empty() && !trim_ws(t.adv).empty();
  });
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ProvisionSummary summarize_provision_config(const ProvisionConfig& config) {
  ProvisionSummary s;
  s.wifi = config.wifi.has_value();
  s.hostname = config.hostname && !trim_ws(*config.hostname).empty();
  if (!config.tailscale) {
    s.remote = "off";
  } else {
    s.remote = trim_ws(config.tailscale->control_server).empty() ? "tailscale" : "headscale";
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

std::optional<std::uint64_t> phase_duration_ms(std::span<const PhaseLog::Phase> phases,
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

void write_common(json::Writer& w, const UsageEventCommon& c) {
  auto text = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  text("event", c.event);
  text("job_id", c.job_id);
  text("app_version", c.app_version);
  text("os", c.os);
  text("arch", c.arch);
  text("outcome", c.outcome);
  w.key("duration_ms");
  w.u64(c.duration_ms);
  if (c.error) text("error", scrub_event_text(*c.error));
}

void record_line(const std::optional<std::filesystem::path>& dir, const std::string& line) {
  auto log = dir ? events_log_path(*dir) : events_log_path();
  if (!log) return;
  append_event_line(*log, line);
  start_usage_upload();
}

}  // namespace

void write_event_common_fields(json::Writer& w, const UsageEventCommon& common) {
  write_common(w, common);
}

std::string write_flash_event(const UsageEventCommon& common, const FlashEventFields& f) {
  json::Writer w;
  w.begin_object();
  auto text = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  auto flag = [&](std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
  };
  auto count = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) {
      w.key(k);
      w.u64(*v);
    }
  };
  write_common(w, common);
  flag("wifi", f.summary.wifi);
  flag("hostname", f.summary.hostname);
  text("remote", f.summary.remote);
  text("ssh", f.summary.ssh);
  flag("encryption", f.summary.encryption);
  text("init_format", f.summary.init_format);
  count("image_bytes", f.image_bytes);
  flag("compressed", f.compressed);
  flag("verified", f.verified);
  if (f.failed_at) text("failed_at", *f.failed_at);
  count("decompress_ms", f.decompress_ms);
  count("write_ms", f.write_ms);
  count("verify_ms", f.verify_ms);
  count("customize_ms", f.customize_ms);
  if (f.write_mbps) {
    w.key("write_mbps");
    w.f64(*f.write_mbps);
  }
  if (f.diag) {
    w.key("diag");
    w.begin_array();
    for (const auto& line : *f.diag) w.string(scrub_event_text(line));
    w.end_array();
  }
  w.end_object();
  return w.take();
}

void record_flash_event(const UsageEventCommon& common, const FlashEventFields& fields,
                        const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_flash_event(common, fields));
}

std::string write_download_event(const DownloadEvent& e) {
  json::Writer w;
  w.begin_object();
  auto count = [&](std::string_view k, std::uint64_t v) {
    w.key(k);
    w.u64(v);
  };
  write_common(w, e.common);
  count("bytes", e.bytes);
  w.key("cached");
  w.boolean(e.cached);
  if (e.mbps) {
    w.key("mbps");
    w.f64(*e.mbps);
  }
  count("retries", e.retries);
  count("restarts", e.restarts);
  count("resumed_bytes", e.resumed_bytes);
  w.end_object();
  return w.take();
}

void record_download_event(const DownloadEvent& event,
                           const std::optional<std::filesystem::path>& dir) {
  record_line(dir, write_download_event(event));
}

}  // namespace vexmora
