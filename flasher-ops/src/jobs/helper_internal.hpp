#pragma once

// What only helper.cpp and its tests use.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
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

}  // namespace vexmora
