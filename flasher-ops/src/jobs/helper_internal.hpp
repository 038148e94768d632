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

// Appends lines to the progress file and prints them on standard output. The file is opened
// and closed for every line, never through a symbolic link; failures to write it are ignored.
class HelperProgressFile {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HelperProgressFile(std::filesystem::path path, Clock::time_point start = Clock::now(),
                              std::FILE* out = stdout)
      : path_(std::move(path)), start_(start), out_(out) {}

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
  std::filesystem::path path_;
  Clock::time_point start_;
  std::FILE* out_;
};

// The stage line text of an engine phase; none for a phase the engine does not have.
std::optional<std::string> stage_line(std::uint8_t phase, std::uint64_t done, std::uint64_t total);

// The user the helper acts for: PKEXEC_UID when pkexec started it, else the real uid.
uid_t helper_invoking_uid();

// Reads the provisioning file and deletes it. It must be a regular file owned by owner, opened
// without following a symbolic link, in a folder (itself no link) of mode 0700 owned by owner;
// anything else is refused without touching the file. Errors read
// "Failed to read provision file: <cause>".
Result<std::string> take_provision_file(const std::filesystem::path& path, uid_t owner);

}  // namespace vexmora
