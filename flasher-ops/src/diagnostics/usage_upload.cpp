#include "vexmora/flasher-ops/diagnostics/usage_upload.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "diagnostics/usage_upload_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace fs = std::filesystem;

namespace {

// Only the answer's status counts; its body is a short acknowledgement.
constexpr std::size_t kUsageAnswerLimit = 64 * 1024;
// A batch that cannot go out in this time goes with the next upload.
constexpr std::chrono::seconds kUsageUploadDeadline{30};

std::mutex upload_mutex;
// Set while an upload waits for the lock: it reads the log only once it has the lock, so it
// also covers every line appended before a later upload started.
std::atomic<bool> upload_waiting{false};

void upload_locked(const std::string& install_id, const UsageUploadOptions& options) {
  auto log = options.log_folder ? events_log_path(*options.log_folder) : events_log_path();
  if (!log) return;
  auto bytes = read_file_bytes(*log);
  if (!bytes) {
    // No log yet: a lost cursor has nothing before it to hold back.
    std::error_code ec;
    if (!fs::exists(*log, ec) && !ec && !read_sent_offset(*log))
      write_upload_cursor(log->parent_path(), 0);
    return;
  }
  std::string_view text = json::as_text(*bytes);
  if (!is_valid_utf8(text)) return;

  // Without a cursor nothing is known to be after consent: what is there now stays unsent, and
  // a new cursor at its end lets the lines recorded from now on go out.
  auto cursor = read_sent_offset(*log);
  if (!cursor) {
    write_upload_cursor(log->parent_path(), text.size());
    return;
  }
  std::uint64_t start = std::min<std::uint64_t>(*cursor, text.size());
  json::Value batch = json::Value::array();
  for (std::string_view line : split_lines(text.substr(start))) {
    auto record = json::parse(line);
    if (!record) continue;
    batch.push_back(usage_event_from_record(*record, install_id));
  }
  if (batch.empty()) return;

  json::Value body = json::Value::object();
  body["api_key"] = options.api_key ? *options.api_key : std::string(telemetry_api_key());
  body["batch"] = std::move(batch);
  json::Writer w;
  w.value(body);

  http::Client client;
  auto answer = client.send({.method = "POST",
                             .url = options.batch_url ? *options.batch_url : telemetry_batch_url(),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = w.take(),
                             .timeout = kUsageUploadDeadline,
                             .max_body = kUsageAnswerLimit});
  if (!answer || !answer->success()) return;
  write_upload_cursor(log->parent_path(), text.size());
}

}  // namespace

std::string telemetry_batch_url() {
  std::string host(build::kTelemetryHost);
  if (const char* env = std::getenv(kTelemetryHostEnv); env != nullptr && *env != '\0') host = env;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/batch/";
}

std::string_view telemetry_api_key() {
  return build::kTelemetryApiKey;
}

std::optional<std::uint64_t> read_sent_offset(const fs::path& log) {
  auto bytes = read_file_bytes(log.parent_path() / "events.sent");
  if (!bytes) return std::nullopt;
  std::string_view text = json::as_text(*bytes);
  if (!is_valid_utf8(text)) return std::nullopt;
  return parse_decimal(trim_unicode_whitespace(text), LeadingPlus::allowed);
}

json::Value usage_event_from_record(const json::Value& record, std::string_view install_id) {
  json::Value item = json::Value::object();
  item["distinct_id"] = std::string(install_id);
  std::string event = "event";
  if (record.is_object()) {
    auto it = record.find("event");
    if (it != record.end() && it->is_string()) event = it->get<std::string>();
  }
  item["event"] = std::move(event);
  item["properties"] = record;
  return item;
}

void send_usage_batch(const UsageUploadOptions& options) {
  auto install_id = options.settings_folder ? telemetry_install_id(*options.settings_folder)
                                            : telemetry_install_id();
  if (!install_id) return;
  bool expected = false;
  if (!upload_waiting.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(upload_mutex);
  upload_waiting = false;
  upload_locked(*install_id, options);
}

}  // namespace vexmora
