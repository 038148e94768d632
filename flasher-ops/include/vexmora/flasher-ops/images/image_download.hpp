#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"
#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora/flasher-ops/jobs/flash_job.hpp"

// The page's image download: the engine in the image cache, its progress as page events, and
// one "download" usage event per call.
namespace vexmora {

inline constexpr std::string_view kDownloadProgressEvent = "flasher:download-progress";

// The "flasher:download-progress" payload.
std::string write_download_progress(const DownloadProgress& progress);

struct DownloadImageOptions {
  std::string app_version{};
  std::function<Result<std::filesystem::path>()> cache_dir{};  // none: images_cache_dir
  std::optional<std::filesystem::path> events_dir{};           // none: the log folder
  DownloadOptions download{};
};

// Lowers both flags, downloads into the image cache polling flags.stop, and tells a cancelled
// download from a failed one by flags.cancel_requested when it ends.
[[nodiscard]] Result<records::PreparedImage> run_download_image(
    std::string_view job_id, std::string_view download_url, std::string_view checksum_url,
    const FlashFlags& flags, const EventEmitter& emit, const DownloadImageOptions& options = {});

}  // namespace vexmora
