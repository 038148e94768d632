#pragma once

// What only download.cpp and its tests use.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/base/sha256.hpp"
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

// The SHA-256 of a file that is being written at its end, computed on a thread of its own so that
// the thread receiving the bytes only stores them. The hash trails the writes: it reads each new
// stretch back through `fd` (from the page cache, where the bytes just went) in 1 MiB blocks.
// Bytes already in the file when it starts (a resumed part) are the first it reads, so they are
// hashed while the rest is still arriving, unless it starts from a saved hash of them.
class TrailingHash {
 public:
  // `written`: how many bytes the file already holds.
  TrailingHash(int fd, std::uint64_t written);
  // Goes on from `start`, the hash of the file's first start.length() bytes (at most `written`).
  TrailingHash(int fd, std::uint64_t written, Sha256 start);
  ~TrailingHash();
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;

  // The file now holds `written` bytes. False once a read has failed (see error()).
  bool advance(std::uint64_t written);
  // Waits until every byte announced is hashed; the context, or the error text of the read
  // that failed (a file that ends before the bytes announced is one).
  Result<Sha256> finish();
  // Why the hash stopped; empty while it has not failed.
  std::string error() const;
  // How many of the file's bytes the hash covers.
  std::uint64_t hashed() const;

 private:
  void run();

  int fd_;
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
  std::thread thread_;
};

// The hash of a stored part, kept beside it in `<name>` + ".part.hash" so that a resume need not
// read the part again. One line: "part-hash-1", the file's device, inode, size, mtime and ctime
// (seconds.nanoseconds), the byte count N and the hex of Sha256::save() over bytes 0..N. It is
// taken on trust only while every one of those still holds.
std::filesystem::path part_hash_path(const std::filesystem::path& target);

// Saves `sha`, the hash of the first n bytes of target (open at fd, every byte of it written and
// synced), beside it. Nothing is saved when the file does not hold exactly those n bytes or its
// times could not show a later change; errors are ignored (the next resume hashes the part).
void save_part_hash(const std::filesystem::path& target, int fd, std::uint64_t n,
                    const Sha256& sha);

// The saved hash of target's first n bytes, when it was saved for the very file open at fd as it
// is now and that file holds exactly n bytes. The saved file is removed in any case (and nothing
// is trusted when it cannot be), so it never outlives the part it describes.
std::optional<Sha256> take_part_hash(const std::filesystem::path& target, int fd, std::uint64_t n);

// Removes target's saved part hash and the temporary file it is written through.
void remove_part_hash(const std::filesystem::path& target);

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
