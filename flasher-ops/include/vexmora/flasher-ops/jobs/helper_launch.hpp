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
inline constexpr std::string_view kAuthorizationDeclinedText =
    "Authorization was declined, so the card was not written. Start the write again and confirm "
    "the administrator prompt to write the card.";
// The placeholder holds pkexec's own explanation.
inline constexpr std::string_view kAuthorizationFailedText =
    "Could not get administrator rights to write the card: {}. Writing a card needs a desktop "
    "session with a polkit authentication agent running and an account that may administer this "
    "computer; start the write again from such a session.";

// The text for pkexec's own refusals (declined, 126; not authorized or no authentication agent,
// 127, with the first line pkexec wrote on standard error); none for any other ending.
std::optional<std::string> authorization_refusal(const ElevatedExit& exit);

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
