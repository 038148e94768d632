/*
 * Runs one image download and then appends one usage record about it to events.jsonl, whether it
 * succeeded, failed or was cancelled. Progress goes to the emitter as JSON while the download
 * runs; the record is put together afterwards from the result, the cancel flag and the stats of
 * the download. Recording returns no status, so a record that can't be stored leaves the caller's
 * result as it is.
 */
#include "vexmora/flasher-ops/download_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "vexmora/flasher-ops/flash_stats.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace fs = std::filesystem;

std::string write_download_progress(const DownloadProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("downloaded_bytes");
  w.u64(p.downloaded_bytes);
  w.key("total_bytes");
  w.u64(p.total_bytes);
  w.key("percent");
  w.f64(p.percent);
  w.key("speed_bps");
  w.u64(p.speed_bps);
  w.end_object();
  return w.take();
}

std::string write_download_event(const UsageEventCommon& c, const DownloadEventFields& f) {
  json::Writer w;
  w.begin_object();
  auto text = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  auto count = [&](std::string_view k, std::uint64_t v) {
    w.key(k);
    w.u64(v);
  };
  text("event", c.event);
  text("job_id", c.job_id);
  text("app_version", c.app_version);
  text("os", c.os);
  text("arch", c.arch);
  text("outcome", c.outcome);
  count("duration_ms", c.duration_ms);
  // An unset error or speed leaves its key out of the object; neither is written as null.
  if (c.error) text("error", *c.error);
  count("bytes", f.bytes);
  w.key("cached");
  w.boolean(f.cached);
  if (f.mbps) {
    w.key("mbps");
    w.f64(*f.mbps);
  }
  count("retries", f.retries);
  count("restarts", f.restarts);
  count("resumed_bytes", f.resumed_bytes);
  w.end_object();
  return w.take();
}

void record_download_event(const UsageEventCommon& common, const DownloadEventFields& fields,
                           const std::optional<fs::path>& dir) {
  fs::path folder;
  if (dir) {
    folder = *dir;
  } else {
    auto found = log_dir();
    if (!found) return;
    folder = *found;
  }
  std::error_code ec;
  // The error is not looked at here: if the folder is still missing, the open below fails and the
  // event is dropped.
  fs::create_directories(folder, ec);
  std::string line = write_download_event(common, fields) + "\n";
  // One write of an O_APPEND descriptor: lines of concurrent recorders never interleave.
  int fd =
      ::open((folder / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

Result<PreparedImage> run_download_image(std::string_view job_id, std::string_view download_url,
                                         std::string_view checksum_url, const FlashFlags& flags,
                                         const EventEmitter& emit,
                                         const DownloadImageOptions& options) {
  auto start = std::chrono::steady_clock::now();
  // Both flags are cleared first, or a cancel of an earlier job would carry over into this one and
  // into its outcome below.
  flags.cancel_requested->store(false);
  flags.stop->store(false);
  DownloadStats stats;

  Result<PreparedImage> result = fail("");
  auto folder = options.cache_dir ? options.cache_dir() : images_cache_dir();
  if (!folder) {
    result = fail(folder.error());
  } else {
    auto on_progress = [&emit](const DownloadProgress& p) {
      if (emit) emit(std::string(kDownloadProgressEvent), write_download_progress(p));
    };
    // The download is given only the stop flag; cancel_requested is not passed to it and serves to
    // name the outcome.
    result = download_file(*folder, download_url, checksum_url, on_progress, flags.stop, stats,
                           options.download);
  }
  auto duration = std::chrono::steady_clock::now() - start;

  UsageEventCommon common{
      .event = "download",
      .job_id = std::string(job_id),
      .app_version = options.app_version,
      .os = std::string(usage_event_os()),
      .arch = std::string(usage_event_arch()),
      .duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
  };
  DownloadEventFields fields{
      .retries = stats.retries, .restarts = stats.restarts, .resumed_bytes = stats.resumed_bytes};
  if (result) {
    common.outcome = "success";
    std::error_code ec;
    // A size that can't be read is recorded as 0 bytes; the outcome stays a success.
    auto size = fs::file_size(fs::path(result->image_path), ec);
    fields.bytes = ec ? 0 : size;
    fields.cached = result->cached;
  } else {
    // An error that arrives once a cancel was requested counts as cancelled, with its text still
    // recorded.
    common.outcome = flags.cancel_requested->load() ? "cancelled" : "failed";
    common.error = result.error();
  }
  // Megabytes per second, not megabits: 50,000,000 bytes in 4,000 ms give 50 / 4 = 12.5. Zero
  // elapsed time would divide by zero, and a cached image gets no speed.
  if (stats.elapsed_ms > 0 && !fields.cached) {
    fields.mbps = (static_cast<double>(fields.bytes) / 1'000'000.0) /
                  (static_cast<double>(stats.elapsed_ms) / 1'000.0);
  }
  record_download_event(common, fields, options.events_dir);
  return result;
}

}  // namespace vexmora
