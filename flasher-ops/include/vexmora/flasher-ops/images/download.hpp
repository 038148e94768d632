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
#include "vexmora/base/sha256.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/progress.hpp"
#include "vexmora/records/release.hpp"

// The image download engine: resumable, checked against the published SHA-256, cancellable.
// Everything it remembers between calls lies in two small sidecar files beside the image.
namespace vexmora {

using records::PreparedImage;

// What either sidecar holds: the digest and a byte count (the image's size in ".cache", the
// resume offset in ".part").
struct CacheStamp {
  std::string digest;
  std::uint64_t size = 0;
  bool operator==(const CacheStamp&) const = default;
};

using DownloadProgress = records::DownloadProgress;

// Counters the caller zeroes; the engine only adds to them, also on the way to an error.
struct DownloadStats {
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;
  std::uint64_t elapsed_ms = 0;  // transfer attempts only, waits and hashing left out
};

using DownloadProgressFn = std::function<void(const DownloadProgress&)>;

struct DownloadOptions {
  const http::Client* client = nullptr;  // none: the shared client
  // One step of the retry back-off (1, 2, 4 ... 30 steps); tests shorten it.
  std::chrono::milliseconds retry_step{1000};
  // Told each retry wait before it starts.
  std::function<void(std::chrono::milliseconds)> on_retry_wait;
};

// Brings the image at url into folder under its URL's file name and proves it against the first
// word of the body at checksum_url. Reuses a verified copy, resumes after a ".part" marker,
// retries dropped connections, short bodies and 5xx answers with a bounded back-off.
Result<PreparedImage> download_file(const std::filesystem::path& folder, std::string_view url,
                                    std::string_view checksum_url,
                                    const DownloadProgressFn& on_progress,
                                    const std::shared_ptr<std::atomic<bool>>& cancel,
                                    DownloadStats& stats, const DownloadOptions& options = {});

// Whether path holds the image with the expected digest: decided from the ".cache" stamp and the
// file's length when they agree, else by hashing the file. A wrong file is removed with both
// sidecars.
Result<bool> check_cached_download(const std::filesystem::path& path, std::string_view expected);

// SHA-256 over the first `length` bytes of the file (fewer when it is shorter), left unfinished
// so the bytes after them can follow. The error is the OS error text.
Result<Sha256> hash_file_sha256(const std::filesystem::path& path, std::uint64_t length);

std::optional<CacheStamp> read_cache_stamp(const std::filesystem::path& path);

// Writes "<digest> <size>" to path + ".cache"; errors are ignored.
void write_cache_stamp(const std::filesystem::path& path, std::string_view digest,
                       std::uint64_t size);

// The suffix appended to the whole file name ("a.img.xz" + ".part" = "a.img.xz.part").
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The first byte position of the answer's "Content-Range: bytes A-B/N".
std::optional<std::uint64_t> content_range_start(const http::Response& response);

}  // namespace vexmora
