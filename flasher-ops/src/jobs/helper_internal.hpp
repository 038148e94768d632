#pragma once

// What only the flash helper's files (helper.cpp, helper_privilege.cpp, helper_watchdog.cpp) and
// its tests use.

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

#include "vexmora/base/result.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-ops/jobs/helper.hpp"

namespace vexmora {

// Opens path for reading with the identity of uid (its fsuid, primary and supplementary groups,
// so that root's rights do not apply) and checks that it is a regular file. The descriptor is
// the caller's; the error is the cause.
Result<int> open_as_user(const std::filesystem::path& path, uid_t uid);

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

}  // namespace vexmora
