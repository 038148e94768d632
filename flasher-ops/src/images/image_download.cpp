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

  records::DownloadUsageEvent event{
      .common =
          {
              .event = "download",
              .job_id = std::string(job_id),
              .app_version = options.app_version,
              .os = std::string(usage_event_os()),
              .arch = std::string(usage_event_arch()),
              .duration_ms = static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
          },
      .retries = stats.retries,
      .restarts = stats.restarts,
      .resumed_bytes = stats.resumed_bytes};
  if (result) {
    event.common.outcome = "success";
    std::error_code ec;
    auto size = fs::file_size(fs::path(result->image_path), ec);
    event.bytes = ec ? 0 : size;
    event.cached = result->cached;
  } else {
    event.common.outcome = flags.cancel_requested->load() ? "cancelled" : "failed";
    event.common.error = result.error();
  }
  if (stats.elapsed_ms > 0 && !event.cached) {
    event.mbps = (static_cast<double>(event.bytes) / 1'000'000.0) /
                 (static_cast<double>(stats.elapsed_ms) / 1'000.0);
  }
  record_download_event(event, options.events_dir);
  return result;
}

}  // namespace vexmora
