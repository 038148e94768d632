#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/platform/drives.hpp"

namespace vexmora {

// The elevated copy of the executable that writes one physical drive. Its contract with the
// application: the switches below, the provisioning file (Base64 of the provisioning JSON,
// deleted once read), the ready marker ("ok" or anything else non-empty to give up) and the
// progress file of JSON lines; exit status 0 done, 1 failed, 2 a required switch missing.

inline constexpr std::string_view kFlashHelperSwitch = "--flash-helper";
inline constexpr std::string_view kHelperUsageText =
    "flash-helper: missing --device/--image/--progress-file/--provision-file";

inline constexpr int kHelperExitDone = 0;
inline constexpr int kHelperExitFailed = 1;
inline constexpr int kHelperExitUsage = 2;

struct HelperSwitches {
  std::string device;
  std::string image;
  std::string progress_file;
  std::string provision_file;
  std::optional<std::string> image_ready_file;  // none: write without waiting
  bool no_verify = false;
};

// The value of a switch is the argument after its first exact occurrence anywhere in args (the
// program path included); a switch that is the last argument is missing. None when one of the
// four required switches is missing.
std::optional<HelperSwitches> read_helper_switches(std::span<const std::string> args);

// The invoking user's private folder, opened once. Every file the helper reads or writes besides
// the device (progress file, provisioning file, ready marker) lies directly in it and is opened
// through its descriptor, never through a symbolic link, and only when it is a regular file
// owned by that user. The helper runs as root on the word of an unprivileged caller: this keeps
// it to files the caller could have written itself.
class HelperFolder {
 public:
  // dir must be a folder (not a link) owned by owner with mode 0700, reached with owner's
  // identity. The error is the bare cause.
  static Result<HelperFolder> open(const std::filesystem::path& dir, uid_t owner);
  ~HelperFolder();
  HelperFolder(HelperFolder&& other) noexcept;
  HelperFolder& operator=(HelperFolder&&) = delete;
  HelperFolder(const HelperFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uid_t owner() const { return owner_; }
  // The name of path inside this folder, or the reason it is not directly in it.
  Result<std::string> name_of(const std::filesystem::path& path) const;
  // Opens an existing entry with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added); it
  // must be a regular file owned by the owner. Returns the descriptor; the error is the cause.
  Result<int> open_file(std::string_view name, int flags) const;
  // Removes an entry; failures are ignored.
  void remove(std::string_view name) const;

 private:
  HelperFolder(int fd, std::filesystem::path path, uid_t owner)
      : fd_(fd), path_(std::move(path)), owner_(owner) {}
  int fd_;
  std::filesystem::path path_;
  uid_t owner_;
};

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
inline constexpr std::string_view kDeviceLine = R"({"stage":"device","done":0,"total":0})";

// The user the helper acts for: PKEXEC_UID when pkexec started it, else the real uid.
uid_t helper_invoking_uid();

// Reads the provisioning file from the folder and deletes it; refused (and left alone) unless it
// is a regular file of the folder's owner. Errors read "Failed to read provision file: <cause>".
Result<std::string> take_provision_file(const HelperFolder& folder, std::string_view name);

struct HelperOptions {
  DriveSources drives;
  std::chrono::milliseconds marker_interval{200};
  std::chrono::milliseconds marker_timeout{std::chrono::seconds(300)};
  std::optional<uid_t> invoking_uid;  // none: helper_invoking_uid()
};

using HelperLineSink = std::function<void(std::string_view line)>;
using HelperDiagSink = std::function<void(std::string_view note)>;

// Decodes and parses the provisioning text, checks that the device is an offered whole disk,
// waits for the ready marker (a name in folder) when one is given, opens the image with the
// folder owner's identity, and only then opens and clears the drive and runs the engine. Lines
// (device, stages) go to lines, notes to diag. Nothing on the card changes before every input
// has been checked; the drive is closed on every road once opened.
Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const std::filesystem::path& image_path,
    const HelperFolder& folder, const std::optional<std::string>& marker_name,
    std::string_view provision_text, bool no_verify, const HelperLineSink& lines,
    const HelperDiagSink& diag, const HelperOptions& options = {});

// The whole helper over an argument list; returns the exit status.
int run_flash_helper(std::span<const std::string> args, const HelperOptions& options = {});

// The process's helper mode: runs over argv and ends the process with the exit status.
[[noreturn]] void run_flash_helper(int argc, char** argv);

}  // namespace vexmora
