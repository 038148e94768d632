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
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/helper_launch.hpp"
#include "vexmora/flasher-ops/jobs/usb_road.hpp"
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"

namespace vexmora {

inline constexpr const char* kFlashProgressEvent = "flasher:flash-progress";
inline constexpr const char* kFlashBusyText =
    "Another card is being written \xE2\x80\x94 wait for it to finish.";

// One write as the page asked for it.
struct FlashJobRequest {
  std::string job_id;
  std::string image_path;
  std::string target_disk;
  std::optional<WifiConfig> wifi;
  std::optional<std::string> hostname;
  std::optional<TailscaleConfig> tailscale;
  std::optional<AccessConfig> access;
  std::optional<EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<RestoreChoice> restore;
  std::optional<CloudEnrollment> cloud_enroll;
  InitFormat init_format = InitFormat::CloudInit;
  static void describe(json::Fields<FlashJobRequest>& f);
};

// The shared cancellation flags: work polls stop; cancel_requested only tells a cancelled job
// from a failed one when it ends.
struct FlashFlags {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
};

// Sends a named event with a JSON payload to the page; failures are the emitter's business.
using EventEmitter = std::function<void(std::string event, std::string payload_json)>;

// The "flasher:flash-progress" payload of a progress message (kinds 0-3).
std::string write_flash_progress(const FlashJobMessage& message);

// The job's sink: progress messages become events, phase marks and diagnostics go to the log.
FlashJobSink on_flash_progress(EventEmitter emit, std::shared_ptr<PhaseLog> log);

// Where the job finds its peers; every member left empty takes the product's own.
struct FlashJobOptions {
  std::string app_version;
  std::function<Result<std::vector<records::DiskInfo>>()> list_targets;
  std::function<Result<std::filesystem::path>()> temp_dir;
  std::function<Result<std::filesystem::path>()> image_cache_dir;
  std::optional<std::filesystem::path> backups_dir;
  std::optional<std::filesystem::path> events_dir;
  ElevatedLaunchOptions launch;
  VexmoradPrepOptions vexmorad;
  UsbRoadOptions usb;
  std::chrono::milliseconds abort_wait{5000};
  // How often stop is looked at while the helper runs.
  std::chrono::milliseconds stop_poll{100};
};

// The whole flash job: restore lookup, daemon package, then the USB road for a "usb:" target or
// the elevated helper for a disk, and one "flash" usage event. Only one job runs at a time in
// the process; a second is refused with kFlashBusyText before it touches anything, also while a
// helper that the job stopped waiting for may still start. A raised stop while the helper runs
// turns the ready marker to "abort" and the job ends with "Flash cancelled". Blocks until the
// write has ended.
[[nodiscard]] Result<VexmoradOutcome> run_flash_job(const FlashJobRequest& request,
                                                    const FlashFlags& flags, EventEmitter emit,
                                                    const FlashJobOptions& options = {});

// Blocks until every launch that a job stopped waiting for has ended; by then its marker is gone
// and the one-write claim it kept is free again.
void wait_for_stopped_launches();

}  // namespace vexmora
