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

// In the helper's error when the application wrote "abort" to the ready marker; the flash job
// looks for it to tell its own preparation error from the helper's.
inline constexpr std::string_view kPreparationAbortedText = "image preparation aborted";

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

inline constexpr std::string_view kDeviceLine = R"({"stage":"device","done":0,"total":0})";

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
[[nodiscard]] Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const std::filesystem::path& image_path,
    const std::optional<std::filesystem::path>& ready_marker, std::string_view provision_text,
    bool no_verify, const HelperLineSink& lines, const HelperDiagSink& diag,
    const HelperOptions& options = {});

// The whole helper over an argument list; returns the exit status.
int run_flash_helper(std::span<const std::string> args, const HelperOptions& options = {});

}  // namespace vexmora
