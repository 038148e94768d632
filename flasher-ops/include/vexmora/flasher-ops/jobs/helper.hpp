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

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/platform/drives.hpp"

namespace vexmora {

// The elevated copy of the executable that writes one physical drive. Its contract with the
// application: the switches below, the provisioning file (Base64 of the provisioning JSON,
// deleted once read), the ready marker ("ok" or anything else non-empty to give up) and the
// progress file of JSON lines; exit status 0 done, 1 failed, 2 a required switch missing.

inline constexpr std::string_view kFlashHelperSwitch = "--flash-helper";
inline constexpr std::string_view kHelperUsageText =
    "flash-helper: missing --device/--image/--progress-file/--provision-file";

// In the helper's error when the application wrote "abort" to the ready marker; the flash job
// looks for it to tell its own preparation error from the helper's.
inline constexpr std::string_view kPreparationAbortedText = "image preparation aborted";
// In the helper's error when the marker turned to "abort" while it wrote (the user cancelled):
// it stopped before block 0, so the card holds no partition table.
inline constexpr std::string_view kWriteAbortedText = "write aborted by the application";

// The largest provisioning file the helper reads. The restore is by far its largest member: a
// stored backup (at most kBackupBodyLimit) carried as a JSON string, where every byte may take
// an escape; a mebibyte covers the other settings; Base64 makes 4 bytes of every 3.
inline constexpr std::uint64_t kProvisionFileLimit = 24 << 20;
static_assert(kProvisionFileLimit >= (2 * std::uint64_t{kBackupBodyLimit} + (1 << 20) + 2) / 3 * 4);

// With no byte read from the image or written to the card for this long, the helper ends
// itself: well past the block layer's own time-outs of a card that stalls and recovers. The
// application passes it with "--stall-limit" (whole seconds, up to the maximum).
inline constexpr std::chrono::seconds kHelperStallLimit{120};
inline constexpr std::chrono::seconds kHelperStallLimitMax{3600};

inline constexpr int kHelperExitDone = 0;
inline constexpr int kHelperExitFailed = 1;
inline constexpr int kHelperExitUsage = 2;

struct HelperSwitches {
  std::string device;
  std::string image;
  std::string progress_file;
  std::string provision_file;
  std::optional<std::string> image_ready_file;  // none: write without waiting
  std::optional<std::string> stall_limit;       // whole seconds; none: the default
  bool no_verify = false;
};

// The value of a switch is the argument after its first exact occurrence anywhere in args (the
// program path included); a switch that is the last argument is missing. None when one of the
// four required switches is missing.
std::optional<HelperSwitches> read_helper_switches(std::span<const std::string> args);

// The value of "--stall-limit"; the error is the helper's error line.
[[nodiscard]] Result<std::chrono::seconds> read_stall_limit(std::string_view text);

inline constexpr std::string_view kDeviceLine = R"({"stage":"device","done":0,"total":0})";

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
  UniqueFd fd_;
  std::filesystem::path path_;
  uid_t owner_;
};

struct HelperOptions {
  DriveSources drives;
  std::chrono::milliseconds marker_interval{200};
  std::chrono::milliseconds marker_timeout{std::chrono::seconds(300)};
  // How often the marker is read again while the engine writes.
  std::chrono::milliseconds abort_check_interval{250};
  // How long after "abort" the watchdog lets a blocked engine be before it ends the process.
  std::chrono::milliseconds abort_grace{1000};
  std::chrono::seconds stall_limit = kHelperStallLimit;
  std::optional<uid_t> invoking_uid;  // none: helper_invoking_uid()
};

using HelperLineSink = std::function<void(std::string_view line)>;
using HelperDiagSink = std::function<void(std::string_view note)>;

// Decodes and parses the provisioning text, checks that the device is an offered whole disk,
// waits for the ready marker (a name in folder) when one is given, opens the image with the
// folder owner's identity, and only then opens and clears the drive and runs the engine. Lines
// (device, stages) go to lines, notes to diag. Nothing on the card changes before every input
// has been checked; the drive is closed on every road once opened. Once the write is reported,
// the marker is read again every options.abort_check_interval; "abort" there stops the engine
// before block 0 is written. From the ready marker on, a watchdog ends the process (an error
// line through lines, exit status 1) when a read or write blocks past options.abort_grace
// after "abort", or when no byte moved for options.stall_limit.
[[nodiscard]] Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const std::filesystem::path& image_path,
    const HelperFolder& folder, const std::optional<std::string>& marker_name,
    std::string_view provision_text, bool no_verify, const HelperLineSink& lines,
    const HelperDiagSink& diag, const HelperOptions& options = {});

// The whole helper over an argument list; returns the exit status.
int run_flash_helper(std::span<const std::string> args, const HelperOptions& options = {});

}  // namespace vexmora
