#pragma once

// What only the flash helper's files (helper*.cpp) and its tests use.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-ops/jobs/helper.hpp"

namespace vexmora {

// Opens path for reading with the identity of uid (its fsuid, primary and supplementary groups,
// so that root's rights do not apply) and checks that it is a regular file. The descriptor is
// the caller's; the error is the cause.
Result<UniqueFd> open_as_user(const std::filesystem::path& path, uid_t uid);

// Appends lines to the progress file (an open descriptor, or -1 for none) and prints them on
// standard output. Failures to write the file are ignored. "$" and "`" are written as JSON
// escapes, so that no caller text in a line means anything to a shell that reads the file.
class HelperProgressFile {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HelperProgressFile(int fd, Clock::time_point start = Clock::now(),
                              std::FILE* out = stdout)
      : fd_(fd), start_(start), out_(out) {}

  // The line and a line feed to the file and to the output, which is flushed.
  void write_progress_line(std::string_view line) const;
  // {"diag":"+<ms since start>ms <note>"}
  void write_diag_line(std::string_view note) const;
  // {"stage":"write"|"verify"|"customize","done":N,"total":N} for engine phases 0, 1, 2.
  void write_stage_line(std::uint8_t phase, std::uint64_t done, std::uint64_t total) const;
  void write_outcome_line(const VexmoradOutcome& outcome) const;  // {"vexmorad":...}
  void write_done_line() const;                                   // {"stage":"done"}
  void write_error_line(std::string_view text) const;             // {"error":"..."}

 private:
  int fd_;
  Clock::time_point start_;
  std::FILE* out_;
};

// The stage line text of an engine phase; none for a phase the engine does not have.
std::optional<std::string> stage_line(std::uint8_t phase, std::uint64_t done, std::uint64_t total);

// The user the helper acts for: PKEXEC_UID when pkexec started it, else the real uid.
uid_t helper_invoking_uid();

// Reads the provisioning file from the folder and deletes it; refused (and left alone) unless it
// is a regular file of the folder's owner. Errors read "Failed to read provision file: <cause>".
Result<std::string> take_provision_file(const HelperFolder& folder, std::string_view name);
// "Failed to read provision file: <cause>"
std::string provision_read_failure(std::string_view cause);

// What the application's marker file says: "ok" once the image is ready, anything else an abort;
// none yet while it is missing, empty or unreadable.
enum class Marker { Undecided, Ready, Aborted };
Marker read_marker(const HelperFolder& folder, const std::string& name);

// The error of a write the user cancelled.
std::string write_aborted_error();

// What the card holds when the helper has to end itself.
enum class CardState { Untouched, Cleared, TableGoingOn };

// Ends the process while a read or write blocks and cannot return: the marker turned to "abort"
// and the engine did not stop by itself within the grace (it reads the marker only between
// transfers), or nothing moved for the stall limit (an image on a share that went away, a card
// that stopped answering). The last word goes out under the line lock, so that it is never
// mixed into a line of the engine's, and only _exit follows: the blocked thread cannot unwind.
class HelperWatchdog {
 public:
  struct Limits {
    std::chrono::milliseconds check_interval;
    std::chrono::milliseconds abort_grace;
    std::chrono::seconds stall;
  };
  HelperWatchdog(const HelperFolder& folder, const std::optional<std::string>& marker,
                 Limits limits, std::timed_mutex& line_lock, HelperLineSink lines);
  ~HelperWatchdog();
  HelperWatchdog(const HelperWatchdog&) = delete;
  HelperWatchdog& operator=(const HelperWatchdog&) = delete;

  void start();
  void stop();

  void moved() { last_moved_.store(now_ticks()); }
  void set_card(CardState state) { card_.store(state); }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

  void watch();
  [[noreturn]] void end(const std::string& text);

  const HelperFolder& folder_;
  const std::optional<std::string>& marker_;
  Limits limits_;
  std::timed_mutex& line_lock_;
  HelperLineSink lines_;
  std::atomic<Clock::rep> last_moved_;
  std::atomic<CardState> card_{CardState::Untouched};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool started_ = false;
  JoinHandle<void> thread_;
};

// The marker read again while the engine works, at most once per interval: the application
// turns it to "abort" when the user cancels. Armed by the first write report, so that a stop
// always follows a write the application was told of.
class AbortWatch {
 public:
  AbortWatch(const HelperFolder& folder, const std::optional<std::string>& name,
             std::chrono::milliseconds interval)
      : folder_(folder), name_(name), interval_(interval) {}

  void arm() {
    std::lock_guard lock(mutex_);
    if (armed_) return;
    armed_ = true;
    last_ = std::chrono::steady_clock::now();
  }
  // Asked before each transfer, by the engine's transfers in flight at once.
  bool aborted() {
    std::lock_guard lock(mutex_);
    if (tripped_ || !armed_ || !name_) return tripped_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    tripped_ = read_marker(folder_, *name_) == Marker::Aborted;
    return tripped_;
  }
  bool tripped() {
    std::lock_guard lock(mutex_);
    return tripped_;
  }

 private:
  std::mutex mutex_;
  const HelperFolder& folder_;
  const std::optional<std::string>& name_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  bool armed_ = false;
  bool tripped_ = false;
};

// The drive as the engine sees it: every transfer first asks the watch, and every one that
// ends tells the watchdog that bytes still move. Cancelled is not retried, so the engine ends at
// the step it was in and block 0 stays unwritten.
class WatchedDrive final : public CardDevice, public PositionalIo {
 public:
  WatchedDrive(CardDevice& drive, AbortWatch& watch, HelperWatchdog& watchdog)
      : drive_(drive), watch_(watch), watchdog_(watchdog), io_(drive.positional()) {}

  PositionalIo* positional() override { return io_ ? this : nullptr; }
  // The body and its read-back, several at once; block 0 goes through write_all.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (watch_.aborted()) return stopped();
    return moved(io_->read_at(offset, buffer));
  }
  IoResult<std::size_t> write_at(std::uint64_t offset,
                                 std::span<const std::uint8_t> data) override {
    if (watch_.aborted()) return stopped();
    return moved(io_->write_at(offset, data));
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (watch_.aborted()) return stopped();
    return moved(drive_.read(buffer));
  }
  IoResult<void> read_exact(std::span<std::uint8_t> buffer) override {
    if (watch_.aborted()) return stopped();
    return moved(drive_.read_exact(buffer));
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (watch_.aborted()) return stopped();
    writing();
    return moved(drive_.write(data));
  }
  IoResult<void> write_all(std::span<const std::uint8_t> data) override {
    if (watch_.aborted()) return stopped();
    writing();
    return moved(drive_.write_all(data));
  }
  IoResult<void> flush() override { return moved(drive_.flush()); }
  IoResult<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset) override {
    auto at = drive_.seek(origin, offset);
    at_start_ = at && *at == 0;
    return at;
  }
  IoResult<void> sync() override { return moved(drive_.sync()); }

 private:
  static std::unexpected<IoError> stopped() {
    return io_fail(IoErrorKind::Cancelled, std::string(kWriteAbortedText));
  }
  // The engine writes at the card's start only once, last: block 0 with the partition table.
  void writing() {
    if (at_start_) watchdog_.set_card(CardState::TableGoingOn);
    at_start_ = false;
  }
  template <typename R>
  R moved(R result) {
    if (result) watchdog_.moved();
    return result;
  }
  CardDevice& drive_;
  AbortWatch& watch_;
  HelperWatchdog& watchdog_;
  PositionalIo* io_;
  bool at_start_ = false;
};

// The image as the engine reads it, each read that ends counted as bytes that moved.
class WatchedImage final : public ImageSource {
 public:
  WatchedImage(ImageSource& image, HelperWatchdog& watchdog) : image_(image), watchdog_(watchdog) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto n = image_.read(buffer);
    if (n) watchdog_.moved();
    return n;
  }

 private:
  ImageSource& image_;
  HelperWatchdog& watchdog_;
};

}  // namespace vexmora
