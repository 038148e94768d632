#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/helper.hpp"
#include "vexmora/platform/elevation.hpp"
#include "vexmora/records/value.hpp"

namespace vexmora {

// Success with the helper's outcome (none: it said nothing about the package), or the error text.
using ElevatedFlashResult = Result<std::optional<VexmoradOutcome>>;

// Work started to run on its own; the join waits for it to end and reports work that ended by a
// panic (or another escaped exception) as that text.
using TaskJoin = std::function<Status()>;
using TaskSpawn = std::function<TaskJoin(std::function<void()>)>;

// One thread per task, marked as a task thread; the thread is joined by the join or, failing
// that, when the last copy of the join is dropped.
TaskSpawn thread_spawn();

struct ElevatedFlashRequest {
  std::string device_path;           // "/dev/<name>", already checked
  std::filesystem::path image_path;  // canonical image, or the job's unpacked copy
  std::filesystem::path ready_marker;
  std::string provision_text;  // Base64 of the provisioning JSON
  FlashJobSink sink;
  std::shared_ptr<std::atomic<bool>> stop;  // the job's stop flag; raised when the helper fails
};

struct ElevatedLaunchOptions {
  std::optional<std::filesystem::path> helper_program;  // none: this executable
  ElevationOptions elevation;
  std::optional<std::filesystem::path> files_dir;  // none: the private flasher folder
  TaskSpawn spawn;                                 // none: thread_spawn()
  std::chrono::milliseconds tail_interval{100};
  // Passed to the helper: it ends itself when no byte moved for this long.
  std::chrono::seconds stall_limit = kHelperStallLimit;
};

// The phase a job failed at when the helper never got its rights.
inline constexpr std::string_view kAuthorizationPhase = "authorization";
// pkexec's refusals, each naming its cause and the next step.
inline constexpr std::string_view kPasswordNotAcceptedText =
    "The administrator password was not accepted, or the prompt was closed: nothing was written. "
    "Try again.";
inline constexpr std::string_view kAccountNotAllowedText =
    "This account is not authorized to write cards on this computer: polkit refuses it "
    "administrator rights, so nothing was written. Ask an administrator of this computer to allow "
    "it, then try again.";
inline constexpr std::string_view kNoAuthenticationAgentText =
    "No administrator password prompt could be shown: this desktop session runs no polkit "
    "authentication agent, so nothing was written. Start the desktop's authentication agent, or "
    "log in to a desktop session that runs one, then try again.";
inline constexpr std::string_view kNoPolkitText =
    "Administrator rights could not be asked for: the polkit service (polkitd) cannot be reached "
    "on the system bus, so nothing was written. Make sure the polkitd package is installed and "
    "the service is running (systemctl status polkit), then try again.";
// The placeholder holds pkexec's first line of its own.
inline constexpr std::string_view kAuthorizationFailedText =
    "Could not get administrator rights to write the card: {}. Nothing was written; the event log "
    "holds pkexec's whole answer.";
// The polkit action that pkexec applies to the installed executable.
inline constexpr std::string_view kWriteCardAction = "com.vexmora.flasher.write-card";

// Whether the account could get the rights with the password; asked only after a "Not
// authorized".
using PolkitAsk = std::function<PolkitAnswer()>;

// The text for pkexec's own refusals (126, 127 with its reason on standard error); none for any
// other ending.
std::optional<std::string> authorization_refusal(const ElevatedExit& exit, const PolkitAsk& ask);

// The helper's command line after its program path.
std::vector<std::string> flash_helper_arguments(const std::string& device_path,
                                                const std::filesystem::path& image_path,
                                                const std::filesystem::path& progress_file,
                                                const std::filesystem::path& provision_file,
                                                const std::filesystem::path& ready_marker);

// Reads the value of a "vexmorad" line by the outcome's reading rules: "builtIn",
// {"added": version}, {"skipped": reason} or {"builtIn": null}; else the reader's error text.
[[nodiscard]] Result<VexmoradOutcome> read_helper_vexmorad_outcome(const json::Value& member);

// Hands the write to this executable in helper mode with administrator rights, follows its
// progress file into the sink meanwhile, and turns its exit status and lines into the result.
// Blocks until the helper has ended; run it as a task of its own.
[[nodiscard]] ElevatedFlashResult run_elevated_flash(const ElevatedFlashRequest& request,
                                                     const ElevatedLaunchOptions& options = {});

// Deletes provisioning files in dir whose last write is more than an hour ago; best effort.
void sweep_stale_provision_files(const std::filesystem::path& dir);
// The same in the private flasher folder.
void sweep_stale_provision_files();

}  // namespace vexmora
