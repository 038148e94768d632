// A file downloaded to its place with its SHA-256 checked: resumed where a part was left, one
// download per target shared between callers, and its progress reported.
#include "vexmora/flasher-ops/images/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "images/download_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/net/retry.hpp"
#include "vexmora/net/url_file_name.hpp"

namespace vexmora {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_text_quietly(const fs::path& p, std::string_view text) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  (void)write_all(fd.get(), text);
}

std::uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0);
}

std::uint64_t speed_from(double bytes_per_second) {
  if (!(bytes_per_second > 0)) return 0;  // negative or NaN
  if (bytes_per_second >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes_per_second);
}

// A name that stays directly inside the cache folder.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

constexpr std::size_t kHashBlock = 1 << 20;
constexpr std::size_t kWriteBlock = 1 << 20;
// 512 KiB pieces from the socket: a 32nd of the receive and poll calls of libcurl's 16 KiB.
constexpr long kReceiveBuffer = 512 * 1024;
// Blocks received but not yet written and hashed before the receiver waits for the disk.
constexpr std::size_t kQueuedBlocks = 32;

// Feeds bytes [from, to) of fd into sha, read in blocks of the buffer's size. The number of bytes
// fed (fewer when the file ends first), or the OS error text.
Result<std::uint64_t> hash_stretch(int fd, Sha256& sha, std::vector<char>& buffer,
                                   std::uint64_t from, std::uint64_t to) {
  std::uint64_t at = from;
  while (at < to) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    sha.update({buffer.data(), static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  return at - from;
}

struct Attempt {
  bool complete = false;
  bool retryable = false;
  std::string error{};
};

// One call's transfer state.
class Transfer {
 public:
  Transfer(const http::Client& client, std::string_view url, const DownloadProgressFn& on_progress,
           const std::shared_ptr<std::atomic<bool>>& cancel, DownloadStats& stats, int fd,
           std::uint64_t downloaded, const fs::path& marker, std::string_view expected,
           BodyStore::BlockHook on_hashed, std::uint64_t limit)
      : client_(client),
        limit_(limit),
        url_(url),
        on_progress_(on_progress),
        cancel_(cancel),
        stats_(stats),
        fd_(fd),
        downloaded_(downloaded),
        marker_(marker),
        expected_(expected),
        on_hashed_(std::move(on_hashed)),
        store_(new_store(downloaded)),
        pending_(store_->buffer()) {}

  std::uint64_t downloaded() const { return downloaded_; }
  std::uint64_t total() const { return total_; }
  bool cancelled() const { return cancel_ && cancel_->load(); }
  // The image passed its limit: what it holds is no image to keep or resume.
  bool too_large() const { return too_large_; }
  // The digest of every byte in the file, once every block is written and hashed.
  Result<std::string> finish_hex() {
    if (!store_) return fail("Failed to hash file: the hash has ended");
    auto sha = store_->finish();
    store_.reset();
    if (!sha) return fail(sha.error());
    return sha->finish_hex();
  }

  // Records in the marker how many bytes the file holds, so that a call that cannot write it at
  // its end (a full disk, a process killed) still leaves a point to resume from. A marker that
  // cannot be replaced keeps its older, smaller count, which is still true.
  void mark_stored() { mark_stored(downloaded_); }
  void mark_stored(std::uint64_t stored) {
    if (stored == 0) return;
    if (replace_file_quietly(marker_, fmt::format("{} {}", expected_, stored)))
      marked_at_ = Clock::now();
  }
  // Waits for the blocks handed over to be written and ends the store's tasks; the descriptor may
  // be closed after it, and the count is what the file holds.
  void end_store() {
    if (!store_) return;
    (void)store_->flush();
    downloaded_ = store_->stored();
    store_.reset();
  }

  void progress(double percent, std::uint64_t speed) const {
    if (on_progress_) on_progress_({downloaded_, total_, percent, speed});
  }
  void progress_now(std::uint64_t speed) const { progress(percent_of(downloaded_, total_), speed); }
  // Every byte is in: the figure the page ends on, whatever the ticks showed of it.
  void progress_done() const {
    if (on_progress_) on_progress_({downloaded_, downloaded_, 100.0, 0});
  }

  Attempt run() {
    auto started = Clock::now();
    Attempt a = attempt();
    if (restart_now_) {
      restart_now_ = false;
      a = attempt();
    }
    stats_.elapsed_ms += whole_ms(Clock::now() - started);
    return a;
  }

 private:
  Attempt attempt() {
    if (cancelled()) return {.error = "Download cancelled"};
    if (downloaded_ >= limit_) {
      too_large_ = true;
      return {.error = fmt::format("Download error: the image is larger than the limit of {} bytes",
                                   limit_)};
    }
    // A resumed body brings only the rest, so its limit is what is left of the image's.
    http::Request req{.url = std::string(url_),
                      .max_body = static_cast<std::size_t>(limit_ - downloaded_),
                      .receive_buffer = kReceiveBuffer};
    if (downloaded_ > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", downloaded_)});
    // Ends a stalled body at once instead of at the next piece or the read limit.
    req.cancel = cancel_.get();

    std::optional<long> bad_status;
    std::optional<std::string> final_error;
    bool saw_cancel = false;
    Clock::time_point last_event, window_start;
    std::uint64_t window_bytes = 0, speed = 0;

    bool range_done = false;
    auto on_head = [&](const http::Response& head) {
      if (head.status == 416 && downloaded_ > 0) {
        // The part already holds every byte the server has: the digest check decides.
        if (unsatisfied_range_length(head) == downloaded_) {
          total_ = downloaded_;
          stats_.resumed_bytes += downloaded_;
          range_done = true;
          return false;
        }
        // The part does not fit the file the server has now: start over, but only once.
        if (!range_restarted_) {
          range_restarted_ = true;
          total_ = 0;
          if (!restart_from_zero()) {
            final_error = "Failed to restart download: " + last_os_error();
            return false;
          }
          restart_now_ = true;
          return false;
        }
      }
      if (!head.success()) {
        bad_status = head.status;
        return false;
      }
      bool restart;
      if (head.status == 206) {
        auto start = content_range_start(head);
        restart = !start || *start != downloaded_;
        if (!restart && downloaded_ > 0) stats_.resumed_bytes += downloaded_;
      } else {
        restart = downloaded_ > 0;
      }
      if (restart && !restart_from_zero()) {
        final_error = "Failed to restart download: " + last_os_error();
        return false;
      }
      if (total_ == 0) {
        std::uint64_t declared = 0;
        if (auto len = head.header("Content-Length"))
          declared = parse_decimal(trim(*len, kLineWhitespace), LeadingPlus::allowed).value_or(0);
        total_ = downloaded_ + declared;
      }
      last_event = window_start = Clock::now();
      return true;
    };
    auto on_data = [&](std::span<const char> piece) {
      if (cancelled()) {
        saw_cancel = true;
        return false;
      }
      pending_.insert(pending_.end(), piece.begin(), piece.end());
      window_bytes += piece.size();
      auto now = Clock::now();
      if (now - window_start >= std::chrono::seconds(1)) {
        double secs = std::chrono::duration<double>(now - window_start).count();
        speed = speed_from(static_cast<double>(window_bytes) / secs);
        window_start = now;
        window_bytes = 0;
      }
      const bool tick = now - last_event >= std::chrono::milliseconds(100);
      // What an event reports is in the file.
      if (pending_.size() >= kWriteBlock || tick) {
        final_error = store_pending();
        if (final_error) return false;
      }
      if (tick) {
        progress_now(speed);
        last_event = now;
      }
      return true;
    };

    auto answer = client_.stream(req, on_head, on_data);
    // However the body ended, what arrived of it is stored before the attempt's end is judged.
    if (!final_error) final_error = store_pending();
    pending_.clear();
    if (auto flushed = store_->flush(); !flushed && !final_error) final_error = flushed.error();
    downloaded_ = store_->stored();
    if (final_error) return {.error = *final_error};
    if (range_done) return {.complete = true};
    if (restart_now_) return {.retryable = true, .error = "Download failed: HTTP 416"};
    if (saw_cancel || (!answer && answer.error().kind == http::ErrorKind::Aborted && cancelled()))
      return {.error = "Download cancelled"};
    if (bad_status) {
      return {.retryable = http::retryable(std::nullopt, bad_status),
              .error = "Download failed: HTTP " + http::status_text(*bad_status)};
    }
    if (!answer) {
      // A refused redirect or an answer past its bound comes the same way again.
      const auto kind = answer.error().kind;
      if (kind == http::ErrorKind::TooLarge) {
        too_large_ = true;
        return {.error = fmt::format(
                    "Download error: the image is larger than the limit of {} bytes", limit_)};
      }
      return {.retryable = http::retryable(kind, std::nullopt),
              .error = "Download error: " + answer.error().message};
    }
    if (total_ != 0 && downloaded_ < total_) {
      return {.retryable = true,
              .error = fmt::format("Download truncated at {} of {} bytes", downloaded_, total_)};
    }
    return {.complete = true};
  }

  // Hands the received bytes to the store, which writes and hashes them on tasks of its own,
  // and takes up what the file now holds; the attempt's error once the store has failed.
  std::optional<std::string> store_pending() {
    if (!pending_.empty()) {
      const bool taken = store_->push(std::move(pending_));
      pending_ = store_->buffer();
      if (!taken) return store_->error();
    }
    downloaded_ = store_->stored();
    return std::nullopt;
  }

  // The store for a file that holds `stored` bytes. Its writing task marks the file as it grows:
  // the first bytes of a call, then once a second (a rename a second costs nothing), so that a
  // call that cannot mark at its end (a full disk, a process killed) leaves a point to resume
  // from. Only that task marks while the store lives.
  std::unique_ptr<BodyStore> new_store(std::uint64_t stored) {
    return std::make_unique<BodyStore>(fd_, stored, on_hashed_, [this](std::uint64_t now) {
      if (!marked_at_ || Clock::now() - *marked_at_ >= std::chrono::seconds(1)) mark_stored(now);
    });
  }

  bool restart_from_zero() {
    end_store();  // its writes land before the file is cut
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      int saved = errno;
      store_ = new_store(downloaded_);
      errno = saved;
      return false;
    }
    // The bytes it counted are gone.
    remove_quietly(marker_);
    marked_at_.reset();
    downloaded_ = 0;
    store_ = new_store(0);
    ++stats_.restarts;
    return true;
  }

  const http::Client& client_;
  std::uint64_t limit_;
  std::string_view url_;
  bool range_restarted_ = false;
  bool too_large_ = false;
  bool restart_now_ = false;
  const DownloadProgressFn& on_progress_;
  const std::shared_ptr<std::atomic<bool>>& cancel_;
  DownloadStats& stats_;
  int fd_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  const fs::path& marker_;
  std::string_view expected_;
  std::optional<Clock::time_point> marked_at_;
  BodyStore::BlockHook on_hashed_;
  std::unique_ptr<BodyStore> store_;
  // Received, not yet handed over: the file gets a few large writes instead of one per 16 KiB
  // piece, which is all libcurl hands over at a time.
  std::vector<char> pending_;
};

// Opens the target to continue after a ".part" marker, cut to the marker's offset; none when the
// marker does not qualify or the stored part cannot be taken up again. The stored bytes are
// hashed again from the file while the rest arrives (see BodyStore): nothing about the file
// proves that they are still the bytes that were written.
std::optional<UniqueFd> resume_target(const fs::path& target, std::string_view expected,
                                      std::uint64_t& offset) {
  auto marker = read_cache_stamp(path_with_suffix(target, ".part"));
  if (!marker || marker->size == 0 || !equals_ascii_ci(marker->digest, expected))
    return std::nullopt;
  std::error_code ec;
  auto length = fs::file_size(target, ec);
  if (ec || length < marker->size) return std::nullopt;
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto size = static_cast<off_t>(marker->size);
  if (::ftruncate(fd.get(), size) != 0 || ::lseek(fd.get(), size, SEEK_SET) != size)
    return std::nullopt;
  offset = marker->size;
  return fd;
}

void remove_stale_sidecars(const fs::path& target) {
  for (auto suffix : kStaleSidecars) remove_quietly(path_with_suffix(target, suffix));
}

// The download's hold on its lock file (download_lock_path), from acquire() to destruction.
class DownloadLock {
 public:
  // Waits while another call or process holds it, looking at `cancel` every 100 ms. Where the
  // file system offers no such lock, the download goes on without one, as it always could.
  static Result<DownloadLock> acquire(const fs::path& path,
                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
    for (;;) {
      // Read-only is enough for flock, and works on a lock file left by another user.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!fd.valid()) return DownloadLock({}, {});
      for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return DownloadLock({}, {});
        if (cancel && cancel->load()) return fail("Download cancelled");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Its last holder removes the file before letting go, so a lock taken on a file that is
      // no longer the one at the path holds nothing: take the one there now.
      struct stat held{};
      struct stat there{};
      if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &there) == 0 &&
          held.st_dev == there.st_dev && held.st_ino == there.st_ino)
        return DownloadLock(path, std::move(fd));
    }
  }

  DownloadLock(DownloadLock&&) noexcept = default;
  DownloadLock& operator=(DownloadLock&&) = delete;
  ~DownloadLock() {
    // Still held while it goes: a waiter that took the old file sees that and opens anew. The
    // descriptor, a member, lets go only after the file is gone.
    if (fd_.valid()) remove_quietly(path_);
  }

 private:
  DownloadLock(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

}  // namespace

fs::path download_lock_path(const fs::path& target) {
  return path_with_suffix(target, ".lock");
}

bool replace_file_quietly(const fs::path& path, std::string_view text) {
  const fs::path temporary = path_with_suffix(path, ".tmp");
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  bool written = write_all(fd.get(), text).has_value();
  written = fd.close().has_value() && written;
  std::error_code ec;
  if (written) fs::rename(temporary, path, ec);
  if (written && !ec) return true;
  remove_quietly(temporary);
  return false;
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

std::optional<CacheStamp> read_cache_stamp(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  auto words = split_unicode_whitespace(text);
  if (words.size() < 2) return std::nullopt;
  auto size = parse_decimal(words[1], LeadingPlus::allowed);
  if (!size) return std::nullopt;
  return CacheStamp{std::string(words[0]), *size};
}

void write_cache_stamp(const fs::path& path, std::string_view digest, std::uint64_t size) {
  write_text_quietly(path_with_suffix(path, ".cache"), fmt::format("{} {}", digest, size));
}

std::optional<std::uint64_t> content_range_start(const http::Response& response) {
  auto value = response.header("Content-Range");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view v = trim(*value, kLineWhitespace);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  return parse_decimal(trim(v.substr(0, v.find('-')), kLineWhitespace), LeadingPlus::allowed);
}

std::optional<std::uint64_t> unsatisfied_range_length(const http::Response& response) {
  auto value = response.header("Content-Range");
  if (!value) return std::nullopt;
  std::string_view v = trim(*value, kLineWhitespace);
  if (!v.starts_with("bytes */")) return std::nullopt;
  v.remove_prefix(8);
  return parse_decimal(trim(v, kLineWhitespace));
}

Result<Sha256> hash_file_sha256(const fs::path& path, std::uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  std::vector<char> buffer(kHashBlock);
  Sha256 sha;
  auto fed = hash_stretch(fd.get(), sha, buffer, 0, length);
  fd.reset();
  if (!fed) return fail(fed.error());
  return sha;
}

BodyStore::BodyStore(int fd, std::uint64_t stored, BlockHook on_block, WrittenHook on_written)
    : fd_(fd),
      on_block_(std::move(on_block)),
      on_written_(std::move(on_written)),
      file_part_(stored),
      stored_(stored),
      writer_(spawn_task("download-write",
                         [this] { ended_by(write_ended_, [this] { write_blocks(); }); })),
      hasher_(spawn_task("download-hash",
                         [this] { ended_by(hash_ended_, [this] { hash_blocks(); }); })) {}

BodyStore::~BodyStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Once joined already, each says so at once.
  (void)writer_.join();
  (void)hasher_.join();
}

std::vector<char> BodyStore::buffer() {
  std::lock_guard lock(mutex_);
  if (!spare_.empty()) {
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  std::vector<char> b;
  b.reserve(kWriteBlock + kReceiveBuffer);
  return b;
}

bool BodyStore::push(std::vector<char> block) {
  std::unique_lock lock(mutex_);
  for (;;) {
    check_ended(lock);
    if (!error_.empty()) return false;
    if (queue_.size() < kQueuedBlocks) break;
    changed_.wait(lock);
  }
  queue_.push_back({std::move(block)});
  changed_.notify_all();
  return true;
}

std::uint64_t BodyStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

Result<std::uint64_t> BodyStore::flush() {
  std::unique_lock lock(mutex_);
  for (;;) {
    check_ended(lock);
    if (!write_error_.empty()) return fail(write_error_);
    if (write_next_ == queue_.size() || write_ended_) return stored_;
    changed_.wait(lock);
  }
}

Result<Sha256> BodyStore::finish() {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      check_ended(lock);
      if (!error_.empty()) return fail(error_);
      if (write_next_ == queue_.size() && hash_next_ == queue_.size() && hashed_ == stored_) break;
      changed_.wait(lock);
    }
    stopping_ = true;
  }
  changed_.notify_all();
  (void)writer_.join();
  (void)hasher_.join();
  return std::move(sha_);
}

std::string BodyStore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void BodyStore::ended_by(bool& ended, const std::function<void()>& work) {
  struct Ended {
    BodyStore& store;
    bool& ended;
    ~Ended() {
      std::lock_guard lock(store.mutex_);
      ended = true;
      store.changed_.notify_all();
    }
  } guard{*this, ended};
  work();
}

void BodyStore::failed(std::string& which, std::string text) {
  which = text;
  if (error_.empty()) error_ = std::move(text);
  changed_.notify_all();
}

void BodyStore::check_ended(std::unique_lock<std::mutex>& lock) {
  // A task that ended without being asked to and without a word: a panic (or an escape) ended
  // it, and its text is the reason.
  auto reason = [&](bool ended, const std::string& error, JoinHandle<void>& task,
                    std::string_view what) -> std::optional<std::string> {
    if (!ended || !error.empty() || stopping_) return std::nullopt;
    lock.unlock();
    auto joined = task.join();
    lock.lock();
    return fmt::format("{}{}", what, joined ? "the task ended early" : joined.error());
  };
  if (auto why = reason(write_ended_, write_error_, writer_, "Failed to write chunk: "))
    failed(write_error_, *why);
  if (auto why = reason(hash_ended_, hash_error_, hasher_, "Failed to hash file: "))
    failed(hash_error_, *why);
}

void BodyStore::release_done() {
  while (!queue_.empty() && queue_.front().written &&
         (queue_.front().hashed || !hash_error_.empty())) {
    auto& bytes = queue_.front().bytes;
    // Kept for the next blocks: a new one costs a page fault for every 4 KiB it is filled with.
    if (spare_.size() < kQueuedBlocks) {
      bytes.clear();
      spare_.push_back(std::move(bytes));
    }
    queue_.pop_front();
    --write_next_;
    if (hash_next_ > 0) --hash_next_;
  }
}

void BodyStore::write_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Everything handed over goes into the file, even when asked to stop.
    changed_.wait(lock, [&] { return stopping_ || write_next_ < queue_.size(); });
    if (write_next_ == queue_.size()) return;
    Block& block = queue_[write_next_];  // a deque's elements stay put as it grows
    lock.unlock();
    auto w = write_all(fd_, std::string_view(block.bytes.data(), block.bytes.size()));
    lock.lock();
    if (!w) return failed(write_error_, "Failed to write chunk: " + w.error());
    block.written = true;
    stored_ += block.bytes.size();
    ++write_next_;
    const std::uint64_t stored = stored_;
    release_done();
    changed_.notify_all();
    if (on_written_) {
      lock.unlock();
      on_written_(stored);
      lock.lock();
    }
  }
}

void BodyStore::hash_blocks() {
  // The part the file held at the start: nothing proves it still holds what was written, so it
  // is read back, once.
  if (file_part_ > 0) {
    std::vector<char> buffer(kHashBlock);
    for (std::uint64_t at = 0; at < file_part_;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      const std::uint64_t to = std::min<std::uint64_t>(file_part_, at + kHashBlock);
      auto fed = hash_stretch(fd_, sha_, buffer, at, to);
      std::unique_lock lock(mutex_);
      if (!fed) return failed(hash_error_, "Failed to hash file: " + fed.error());
      // Bytes counted as stored that the file does not hold: nothing after them can be hashed.
      if (*fed < to - at) {
        return failed(hash_error_,
                      fmt::format("Failed to hash file: the file ends at {} of the {} bytes "
                                  "written to it",
                                  at + *fed, file_part_));
      }
      at = to;
      hashed_ = at;
      changed_.notify_all();
      lock.unlock();
      if (on_block_) on_block_(at);
    }
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || hash_next_ < queue_.size(); });
    if (stopping_) return;
    Block& block = queue_[hash_next_];
    lock.unlock();
    sha_.update(std::span<const char>(block.bytes.data(), block.bytes.size()));
    lock.lock();
    block.hashed = true;
    hashed_ += block.bytes.size();
    ++hash_next_;
    const std::uint64_t hashed = hashed_;
    release_done();
    changed_.notify_all();
    if (on_block_) {
      lock.unlock();
      on_block_(hashed);
      lock.lock();
    }
  }
}

Result<bool> check_cached_download(const fs::path& path, std::string_view expected) {
  auto stamp = read_cache_stamp(path_with_suffix(path, ".cache"));
  std::error_code ec;
  auto length = fs::file_size(path, ec);
  bool have_length = !ec;
  if (stamp && have_length && equals_ascii_ci(stamp->digest, expected) && stamp->size == length)
    return true;

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("Failed to open file for checksum: " + last_os_error());
  std::vector<char> buffer(1 << 20);
  Sha256 sha;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to hash file: " + last_os_error());
    }
    if (n == 0) break;
    sha.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  fd.reset();
  if (sha.finish_hex() == ascii_lowercase(expected)) {
    length = fs::file_size(path, ec);
    if (!ec) write_cache_stamp(path, expected, length);
    return true;
  }
  remove_quietly(path);
  remove_quietly(path_with_suffix(path, ".cache"));
  remove_quietly(path_with_suffix(path, ".part"));
  remove_stale_sidecars(path);
  return false;
}

Result<records::PreparedImage> download_file(const fs::path& folder, std::string_view url,
                                             std::string_view checksum_url,
                                             const DownloadProgressFn& on_progress,
                                             const std::shared_ptr<std::atomic<bool>>& cancel,
                                             DownloadStats& stats, const DownloadOptions& options) {
  const http::Client& client = options.client ? *options.client : http::shared_http_client();

  bool head_arrived = false;
  std::string body;
  auto checksum = client.stream(
      {.url = std::string(checksum_url),
       .cancel = cancel.get(),
       .timeout = kChecksumDeadline,
       .max_body = kChecksumBodyLimit},
      [&](const http::Response&) { return head_arrived = true; },
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });
  if (!checksum && cancel && cancel->load()) return fail("Download cancelled");
  if (!checksum && checksum.error().is_timeout() && !checksum.error().timeout_cause.empty()) {
    return fail(
        fmt::format("Failed to fetch checksum: the server at {} {}; check this computer's internet "
                    "connection, or try again",
                    http::server_of(checksum_url), checksum.error().timeout_cause));
  }
  if (!checksum) {
    return fail((head_arrived ? "Failed to read checksum: " : "Failed to fetch checksum: ") +
                checksum.error().message);
  }
  auto words = split_unicode_whitespace(body);
  auto expected = parse_sha256_hex(words.empty() ? std::string_view() : words.front());
  if (!expected) return fail(expected.error());

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create cache dir: " + os_error_text(ec.value()));

  std::string name = url_file_name(url);
  if (!plain_file_name(name)) name = "image.img.xz";
  const fs::path target = folder / name;
  const fs::path marker = path_with_suffix(target, ".part");

  // Everything below touches the image and its sidecars: one download of them at a time.
  auto lock = DownloadLock::acquire(download_lock_path(target), cancel);
  if (!lock) return fail(lock.error());
  remove_stale_sidecars(target);
  remove_quietly(path_with_suffix(marker, ".tmp"));

  std::uint64_t offset = 0;
  UniqueFd fd;
  if (auto resumed = resume_target(target, *expected, offset)) {
    fd = std::move(*resumed);
  } else {
    offset = 0;
    if (fs::exists(target, ec)) {
      auto hit = check_cached_download(target, *expected);
      if (!hit) return fail(hit.error());
      if (*hit) return records::PreparedImage{utf8_lossy(target.string()), *expected, true};
    }
    // Read as well as written: should the restart of a later attempt fail to cut the file, its
    // bytes are hashed again from it (see BodyStore).
    fd.reset(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail("Failed to create cache file: " + last_os_error());
  }

  Transfer transfer(client, url, on_progress, cancel, stats, fd.get(), offset, marker, *expected,
                    options.on_hashed, options.image_limit);
  auto stop = [&](std::string error) -> Result<records::PreparedImage> {
    const bool cancelled = transfer.cancelled();
    transfer.end_store();
    fd.reset();
    if (cancelled || transfer.too_large()) {
      remove_quietly(target);
      remove_quietly(marker);
    } else {
      transfer.mark_stored();
    }
    return fail(std::move(error));
  };

  std::uint64_t stalls = 0;
  for (;;) {
    std::uint64_t at_start = transfer.downloaded();
    Attempt a = transfer.run();
    if (a.complete) break;
    if (!a.retryable) return stop(a.error);
    stalls = transfer.downloaded() > at_start ? 0 : stalls + 1;
    auto wait = http::next_retry_wait(stalls, stats.retries, options.retry_step);
    if (!wait) return stop(a.error);
    ++stats.retries;
    transfer.progress_now(0);
    if (options.on_retry_wait) options.on_retry_wait(*wait);
    if (!http::sleep_for_retry(*wait, cancel.get())) return stop("Download cancelled");
  }

  transfer.progress_done();
  // The store still writes the file: it finishes before the descriptor is closed.
  auto hashed = transfer.finish_hex();
  if (!hashed) return stop(hashed.error());
  // Writes go straight to the descriptor; closing it is where a late write error shows.
  if (auto closed = fd.close(); !closed)
    return fail("Failed to flush cache file: " + closed.error());
  const std::string& actual = *hashed;
  if (actual != *expected) {
    remove_quietly(target);
    remove_quietly(marker);
    return fail(
        fmt::format("Checksum mismatch after download (expected {}, got {})", *expected, actual));
  }
  remove_quietly(marker);
  write_cache_stamp(target, *expected, transfer.downloaded());
  return records::PreparedImage{utf8_lossy(target.string()), *expected, false};
}

}  // namespace vexmora
