#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/net/retry.hpp"
#include "vexmora/records/progress.hpp"
#include "vexmora/records/release.hpp"

// The image download engine: resumable, checked against the published SHA-256, cancellable.
// Everything it remembers between calls lies in small sidecar files beside the image: the cache
// stamp and the resume marker. One download of an image runs at a time, across calls and
// processes; another for the same file waits for it.
namespace vexmora {

using DownloadProgress = records::DownloadProgress;

// Counters the caller zeroes; the engine only adds to them, also on the way to an error.
struct DownloadStats {
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;
  std::uint64_t elapsed_ms = 0;  // transfer attempts only, waits and hashing left out
};

using DownloadProgressFn = std::function<void(const DownloadProgress&)>;

// The most the body at checksum_url may hold: a digest, or a few lines of "digest  name". An
// address that names the image itself ends here rather than in memory.
inline constexpr std::size_t kChecksumBodyLimit = 64 * 1024;
// The longest the checksum may take to arrive whole.
inline constexpr std::chrono::seconds kChecksumDeadline{30};

// The most an image may hold on disk: an operating-system image for a card, compressed or not.
inline constexpr std::uint64_t kImageDownloadLimit = std::uint64_t{64} * 1024 * 1024 * 1024;

struct DownloadOptions {
  const http::Client* client = nullptr;  // none: the shared client
  // The most the image may hold, counted over every attempt; tests lower it.
  std::uint64_t image_limit = kImageDownloadLimit;
  // One step of the retry back-off (http::next_retry_wait); tests shorten it.
  std::chrono::milliseconds retry_step = http::kRetryStep;
  // Told each retry wait before it starts.
  std::function<void(std::chrono::milliseconds)> on_retry_wait;
  // Told on the hash's own task after each block it has hashed, with the bytes hashed so far.
  std::function<void(std::uint64_t)> on_hashed;
};

// Brings the image at url into folder under its URL's file name and proves it against the first
// word of the body at checksum_url. Reuses a verified copy, resumes after a ".part" marker (the
// stored part is hashed again), retries dropped connections, short bodies and 5xx answers with a
// bounded back-off.
[[nodiscard]] Result<records::PreparedImage> download_file(
    const std::filesystem::path& folder, std::string_view url, std::string_view checksum_url,
    const DownloadProgressFn& on_progress, const std::shared_ptr<std::atomic<bool>>& cancel,
    DownloadStats& stats, const DownloadOptions& options = {});

}  // namespace vexmora
