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
inline constexpr std::string_view kDeviceLine = R"({"stage":"device","done":0,"total":0})";

// The user the helper acts for: PKEXEC_UID when pkexec started it, else the real uid.
uid_t helper_invoking_uid();

// Reads the provisioning file and deletes it. It must be a regular file owned by owner, opened
// without following a symbolic link, in a folder (itself no link) of mode 0700 owned by owner;
// anything else is refused without touching the file. Errors read
// "Failed to read provision file: <cause>".
Result<std::string> take_provision_file(const std::filesystem::path& path, uid_t owner);

struct HelperOptions {
  DriveSources drives;
  std::chrono::milliseconds marker_interval{200};
  std::chrono::milliseconds marker_timeout{std::chrono::seconds(300)};
  std::optional<uid_t> invoking_uid;  // none: helper_invoking_uid()
};

using HelperLineSink = std::function<void(std::string_view line)>;
using HelperDiagSink = std::function<void(std::string_view note)>;

// Decodes and parses the provisioning text, opens and clears the drive (re-checking that it is
// an offered whole disk), waits for the ready marker when one is given, and runs the engine with
// the image. Lines (device, stages) go to lines, notes to diag. The drive is closed on every
// road once opened.
Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const std::filesystem::path& image_path,
    const std::optional<std::filesystem::path>& ready_marker, std::string_view provision_text,
    bool no_verify, const HelperLineSink& lines, const HelperDiagSink& diag,
    const HelperOptions& options = {});

// The whole helper over an argument list; returns the exit status.
int run_flash_helper(std::span<const std::string> args, const HelperOptions& options = {});

// The process's helper mode: runs over argv and ends the process with the exit status.
[[noreturn]] void run_flash_helper(int argc, char** argv);

}  // namespace vexmora
