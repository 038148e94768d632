/*
 * Runs one image download for a job and records how it went. Progress leaves through the caller's
 * emitter as JSON, and the statistics that download_file fills in are combined with its result
 * into one usage event. A failure to find the cache folder takes the same path, so it is recorded
 * too, and the caller gets the result itself back unchanged.
 */
#include "vexmora/flasher-ops/images/image_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "vexmora/flasher-ops/jobs/usage_figures.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace fs = std::filesystem;

std::string write_download_progress(const DownloadProgress& p) {
  return json::write(p);
}

Result<records::PreparedImage> run_download_image(std::string_view job_id,
                                                  std::string_view download_url,
                                                  std::string_view checksum_url,
                                                  const FlashFlags& flags, const EventEmitter& emit,
                                                  const DownloadImageOptions& options) {
  auto start = std::chrono::steady_clock::now();
  // Both flags are cleared first, so a cancel left over from an earlier run cannot end this
  // download or mislabel its outcome.
  flags.cancel_requested->store(false);
  flags.stop->store(false);
  DownloadStats stats;

  Result<records::PreparedImage> result = fail("");
  auto folder = options.cache_dir ? options.cache_dir() : images_cache_dir();
  if (!folder) {
    result = fail(folder.error());
  } else {
    auto on_progress = [&emit](const DownloadProgress& p) {
      if (emit) emit(std::string(kDownloadProgressEvent), write_download_progress(p));
    };
    result = download_file(*folder, download_url, checksum_url, on_progress, flags.stop, stats,
                           options.download);
  }
  auto duration = std::chrono::steady_clock::now() - start;

  std::string outcome = "success";
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  bool cached = false;
  if (result) {
    std::error_code ec;
    auto size = fs::file_size(fs::path(result->image_path), ec);
    // A size that cannot be read is recorded as 0 and leaves the download a success.
    bytes = ec ? 0 : size;
    cached = result->cached;
  } else {
    // The download is handed only the stop flag; which word is recorded for an error depends on
    // cancel_requested alone.
    outcome = flags.cancel_requested->load() ? "cancelled" : "failed";
    error = result.error();
  }
  std::optional<double> mbps;
  // Megabytes per second: 500,000,000 bytes in 20,000 ms gives 500 / 20 = 25. Left unset for a
  // cached image and when no time was measured, which also avoids a division by zero.
  if (stats.elapsed_ms > 0 && !cached) {
    mbps = (static_cast<double>(bytes) / 1'000'000.0) /
           (static_cast<double>(stats.elapsed_ms) / 1'000.0);
  }
  records::DownloadUsageEvent event{
      .common =
          {
              .event = "download",
              .job_id = std::string(job_id),
              .app_version = options.app_version,
              .os = std::string(usage_event_os()),
              .arch = std::string(usage_event_arch()),
              .outcome = std::move(outcome),
              .duration_ms = static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
              .error = std::move(error),
          },
      .bytes = bytes,
      .cached = cached,
      .mbps = mbps,
      .retries = stats.retries,
      .restarts = stats.restarts,
      .resumed_bytes = stats.resumed_bytes};
  record_download_event(event, options.events_dir);
  return result;
}

}  // namespace vexmora
