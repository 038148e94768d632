#pragma once

// What only download.cpp and its tests use.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora {

// What either sidecar holds: the digest and a byte count (the image's size in ".cache", the
// resume offset in ".part").
struct CacheStamp {
  std::string digest;
  std::uint64_t size = 0;
  bool operator==(const CacheStamp&) const = default;
};

// N of a 416 answer's "Content-Range: bytes */N": the length of the file the server holds.
std::optional<std::uint64_t> unsatisfied_range_length(const http::Response& response);

// SHA-256 over the first `length` bytes of the file (fewer when it is shorter), left unfinished
// so the bytes after them can follow. The error is the OS error text.
Result<Sha256> hash_file_sha256(const std::filesystem::path& path, std::uint64_t length);

// The SHA-256 of a file that is being written at its end, computed on a task of its own so that
// the thread receiving the bytes only stores them. The hash trails the writes: it reads each new
// stretch back through `fd` (from the page cache, where the bytes just went) in 1 MiB blocks.
// It always starts at byte 0, so the bytes already in the file when it starts (a resumed part)
// are read and hashed while the rest is still arriving.
class TrailingHash {
 public:
  // Told on the hash's task after each block, with the bytes hashed so far.
  using BlockHook = std::function<void(std::uint64_t hashed)>;

  // `written`: how many bytes the file already holds.
  TrailingHash(int fd, std::uint64_t written, BlockHook on_block = {});
  ~TrailingHash();
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;

  // The file now holds `written` bytes. False once the hash has failed (see error()).
  bool advance(std::uint64_t written);
  // Waits until every byte announced is hashed; the context, or why the hash stopped: the error
  // text of the read that failed (a file that ends before the bytes announced is one), or what
  // ended its task.
  Result<Sha256> finish();
  // Why the hash stopped; empty while it has not failed.
  std::string error() const;

 private:
  void run();
  // Whether the task has ended without being asked to; its reason becomes the error.
  bool ended_early();

  int fd_;
  BlockHook on_block_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t written_;
  std::uint64_t hashed_ = 0;
  bool waiting_ = false;
  bool finishing_ = false;
  bool stopping_ = false;
  std::string error_;
  Sha256 sha_;
  std::vector<char> buffer_;
  JoinHandle<void> task_;
};

// Sidecars of an earlier form of the engine: a saved hash state of the stored part (which the
// engine no longer trusts: a part changed below the file system keeps every time it had) and its
// temporary file. Removed wherever they are found.
inline constexpr std::string_view kStaleSidecars[] = {".part.hash", ".part.hash.tmp"};

// The file beside the image that one download at a time holds an flock on, across calls and
// processes, from before it looks at the stored files until it has finished with them.
std::filesystem::path download_lock_path(const std::filesystem::path& target);

// Writes `text` to path through a temporary file beside it and a rename, so that the file holds
// either its old text or the new one, never a part (a full disk keeps the old). False when the
// new text was not put in place; errors are not reported otherwise.
bool replace_file_quietly(const std::filesystem::path& path, std::string_view text);

std::optional<CacheStamp> read_cache_stamp(const std::filesystem::path& path);

// Writes "<digest> <size>" to path + ".cache"; errors are ignored.
void write_cache_stamp(const std::filesystem::path& path, std::string_view digest,
                       std::uint64_t size);

// The suffix appended to the whole file name ("a.img.xz" + ".part" = "a.img.xz.part").
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The first byte position of the answer's "Content-Range: bytes A-B/N".
std::optional<std::uint64_t> content_range_start(const http::Response& response);

// Whether path holds the image with the expected digest: decided from the ".cache" stamp and the
// file's length when they agree, else by hashing the file. A wrong file is removed with both
// sidecars.
Result<bool> check_cached_download(const std::filesystem::path& path, std::string_view expected);

}  // namespace vexmora
