#pragma once

// What only download.cpp and its tests use.

#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The received bytes on their way into the file: written by a task of their own and hashed from
// memory by another, so that the thread receiving them waits on neither. Only a resumed part,
// the bytes already in the file when it starts, is read back, once, in 1 MiB blocks, before the
// hash takes the new ones. A block is let go once it is both written and hashed.
class BodyStore {
 public:
  // Told on the hash's task after each block, with the bytes hashed so far.
  using BlockHook = std::function<void(std::uint64_t hashed)>;
  // Told on the writing task after each block, with the bytes the file now holds.
  using WrittenHook = std::function<void(std::uint64_t stored)>;

  // fd: the file, positioned at its end, which already holds `stored` bytes.
  BodyStore(int fd, std::uint64_t stored, BlockHook on_block = {}, WrittenHook on_written = {});
  ~BodyStore();  // waits for what was handed over to be written
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // An empty buffer to gather the next block in (one given back, when there is one).
  std::vector<char> buffer();
  // Hands the block over; waits only while far more is queued than the disk has taken. False
  // once the writes or the hash have failed (see error()).
  bool push(std::vector<char> block);
  // Bytes in the file now: those it held at the start and every block written since.
  std::uint64_t stored() const;
  // Waits until every block handed over is written; the first write error, else the bytes in
  // the file.
  Result<std::uint64_t> flush();
  // Waits until every block is written and hashed; the context over every byte in the file, or
  // the error: "Failed to write chunk: " or "Failed to hash file: " and why.
  Result<Sha256> finish();
  // Why the writes or the hash stopped, in those words; empty while neither has.
  std::string error() const;

 private:
  struct Block {
    std::vector<char> bytes;
    bool written = false;
    bool hashed = false;
  };
  void write_blocks();
  void hash_blocks();
  // Lets go of the blocks at the front that are written and hashed (or need no hash any more).
  void release_done();
  // Runs a task's work and notes, however it is left, that it has ended.
  void ended_by(bool& ended, const std::function<void()>& work);
  // Sets that task's error, and the first error, with the lock held.
  void failed(std::string& which, std::string text);
  // A task that has ended without being asked to or saying why: what ended it becomes its error.
  void check_ended(std::unique_lock<std::mutex>& lock);

  int fd_;
  BlockHook on_block_;
  WrittenHook on_written_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;     // handed over, not yet both written and hashed
  std::size_t write_next_ = 0;  // index in queue_ of the next block to write
  std::size_t hash_next_ = 0;   // and to hash
  std::uint64_t file_part_;     // bytes in the file at the start, hashed from it
  std::uint64_t stored_;
  std::uint64_t hashed_ = 0;
  bool stopping_ = false;
  bool write_ended_ = false;
  bool hash_ended_ = false;
  std::string write_error_;
  std::string hash_error_;
  std::string error_;  // the first of the two
  std::vector<std::vector<char>> spare_;
  Sha256 sha_;
  JoinHandle<void> writer_;  // last: they start once the members they use exist
  JoinHandle<void> hasher_;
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
