/*
 * Runs one flash job from request to result, one at a time per process. run_flash_job takes the
 * claim, builds the card's settings, fetches the vexmorad package, picks the USB road or the disk
 * road and records an event. The disk road starts the elevated helper before the image is ready
 * and steers it through a marker file: "ok" lets it write, "abort" calls it off. Progress, phase
 * marks and diagnostics come back through one sink to the emitter and the phase log. A launch that
 * outlives its job keeps the claim and the marker until it ends.
 */
#include "vexmora/flasher-ops/jobs/flash_job.hpp"

#include "jobs/flash_job_internal.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-ops/boards/targets.hpp"
#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"
#include "vexmora/flasher-ops/jobs/helper.hpp"
#include "vexmora/flasher-ops/jobs/request_checks.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora/flasher-ops/jobs/usage_figures.hpp"
#include "vexmora/flasher-ops/jobs/usb_road.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/private_dir.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/records/json_writer.hpp"
#include "vexmora/records/progress.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_job_running{false};

// Held for the whole job: two jobs would race on the card list, the helper and the flags.
class JobClaim {
 public:
  // exchange returns the old value in one atomic step: of two callers at once, one reads false and
  // holds the claim, the other reads true and does not.
  JobClaim() : held_(!g_job_running.exchange(true)) {}
  ~JobClaim() {
    // A refused claim must leave the flag alone, or it would free the slot of the job that is
    // still running.
    if (held_) g_job_running.store(false);
  }
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Launches that a job stopped waiting for, still running on their own.
struct StoppedLaunches {
  // Guards running; ended is notified after each decrease so that a waiter checks the count again.
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

StoppedLaunches& stopped_launches() {
  static StoppedLaunches launches;
  return launches;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  // On an error file_size returns the largest value of its type, so the error code decides and the
  // caller gets 0 instead.
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::uint64_t ms_since(Clock::time_point since) {
  auto d = Clock::now() - since;
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The marker appears with its whole content at once: written under a private name, then renamed.
void write_marker(const fs::path& marker, std::string_view content) {
  // The staging file lies in the marker's own folder, so the rename stays on one file system and
  // replaces an earlier "ok" with "abort" in a single step. For a marker "m.txt" the name is
  // "m.txt.<random hex>.tmp".
  std::string staging = fmt::format("{}.{}.tmp", marker.filename().string(), random_hex(8));
  if (!create_private_file(marker.parent_path(), staging, content)) return;
  std::error_code ec;
  fs::rename(marker.parent_path() / staging, marker, ec);
  if (ec) remove_quietly(marker.parent_path() / staging);
}

constexpr std::string_view kCancelledText = "Flash cancelled";

// The helper ended because the marker said "abort" (before or while writing); the job then
// reports its own reason for writing it.
bool helper_obeyed_abort(const std::string& text) {
  // These are the texts that wait_for_marker, run_helper_flash and write_aborted_error put into
  // their errors; changing the wording there without the constants would make a cancel look like a
  // helper failure.
  return text.find(kPreparationAbortedText) != std::string::npos ||
         text.find(kWriteAbortedText) != std::string::npos;
}

// The launch runs on a task of its own so that the abort path can stop waiting for it.
ElevatedFlashResult launch_result(JoinHandle<ElevatedFlashResult>& launch) {
  // Two layers of failure: the outer one means the task itself broke down, the inner one is the
  // launch's own result and is handed on untouched.
  auto ended = launch.join();
  if (!ended) return fail(fmt::format("Elevated flash task failed: {}", ended.error()));
  return std::move(*ended);
}

// Says who owns the file the helper reads: Cache is an unpacked copy that stays after the job,
// Temporary belongs to this job and is deleted at its end, Plain is the user's own image and is
// left alone.
enum class ImageCase { Cache, Temporary, Plain };

// Writes the image to a disk through the elevated helper. Checks come first, then the launch and
// the preparation of the image run side by side, and the marker joins them again. Once the launch
// is started there is no early return: each outcome passes through the cleanup at the end.
RoadResult disk_road(const FlashJobRequest& request, const ProvisionConfig& config,
                     const FlashJobSink& sink, const StopFlag& stop, RoadFigures& stats,
                     const FlashJobOptions& options, std::shared_ptr<JobClaim> claim) {
  if (auto ok = check_disk_path(request.target_disk); !ok) return fail(ok.error());
  if (auto ok = check_fight_mode_access(config); !ok) return fail(ok.error());
  auto canonical = check_image_path(request.image_path);
  if (!canonical) return fail(canonical.error());

  auto targets = options.list_targets ? options.list_targets() : list_targets();
  if (!targets) return fail(targets.error());
  // The path must match an entry of the fresh target list exactly; size and label for the capacity
  // check come from that entry, not from the request.
  auto entry = std::find_if(targets->begin(), targets->end(), [&](const records::DiskInfo& d) {
    return d.path == request.target_disk;
  });
  if (entry == targets->end())
    return fail(fmt::format("Target disk {} is not a valid removable device", request.target_disk));
  const std::uint64_t device_size = entry->size;
  const std::string device_label = fmt::format("{} ({})", entry->name, entry->size_human);

  auto temp = options.temp_dir ? options.temp_dir() : flasher_temp_dir();
  if (!temp) return fail(temp.error());

  const std::string lower = lower_path_text(*canonical);
  stats.compressed = lower.ends_with(".xz") || lower.ends_with(".gz");

  ImageCase image_case = ImageCase::Plain;
  fs::path image = *canonical;
  auto cache_dir = options.image_cache_dir ? options.image_cache_dir() : images_cache_dir();
  // The cache is asked first, so a compressed image that has a place there gets no temporary file.
  if (auto cached = unpacked_image_path(*canonical, cache_dir)) {
    image_case = ImageCase::Cache;
    image = *cached;
  } else if (stats.compressed) {
    // A fresh name per job: two jobs never unpack into the same file.
    image_case = ImageCase::Temporary;
    std::string name = fmt::format("vexmora-image-{}.img", random_hex(8));
    image = *temp / name;
    // The empty file is created here, before the launch, so that the unpacking writes into a file
    // that already exists under this job's name.
    if (auto made = create_private_file(*temp, name, ""); !made)
      return fail(fmt::format("Failed to create decompressed file: {}", made.error().cause));
  }
  auto drop_temporary = [&] {
    if (image_case == ImageCase::Temporary) remove_quietly(image);
  };

  // A plain image has its final size already, so one that is too big fails before the helper is
  // launched. The other cases are measured in prepare, after unpacking.
  if (image_case == ImageCase::Plain) {
    if (auto ok = check_card_capacity(size_or_zero(image), device_size, device_label); !ok)
      return fail(ok.error());
  }

  const std::string provision_text = base64_encode(write_provision_config(config));

  const fs::path marker = *temp / fmt::format("vexmora-image-ready-{}.txt", random_hex(8));
  // The helper must find no answer until this job has given one.
  remove_quietly(marker);

  // The request and the options are captured by value because the launch can go on after this
  // function has returned.
  auto launch = spawn_task(
      "elevated-flash",
      [elevated =
           ElevatedFlashRequest{request.target_disk, image, marker, provision_text, sink, stop},
       launch_options = options.launch] { return run_elevated_flash(elevated, launch_options); });
  const auto prepared_from = Clock::now();

  // Declared outside prepare so that the slot taken there stays held while the helper reads the
  // cached image; it is released at the very end.
  FlashSlot::Guard slot;
  // Makes the image ready while the helper waits for the marker. An error returned here becomes
  // the reason for the abort.
  auto prepare = [&]() -> Status {
    if (image_case == ImageCase::Cache) {
      auto got = acquire_flash_slot(*stop);
      if (!got) return fail(got.error());
      slot = std::move(*got);
      auto ran = unpack_image(*canonical, image, sink, stop);
      if (!ran) return fail(ran.error());
      // Only a true result counts as unpacking time; otherwise the figure stays as it was. The
      // time runs from the launch, so it includes any wait for the slot.
      if (*ran) stats.decompress_ms = ms_since(prepared_from);
    } else if (image_case == ImageCase::Temporary) {
      if (auto ok = run_unpack_job(*canonical, image, lower, sink, stop); !ok)
        return fail(ok.error());
      stats.decompress_ms = ms_since(prepared_from);
    }
    // Measured again for a plain image too, since the file may have changed since the first check.
    stats.image_bytes = size_or_zero(image);
    return check_card_capacity(stats.image_bytes, device_size, device_label);
  };

  RoadResult result;
  std::optional<std::string> abort_reason;
  bool writing = false;
  if (auto prepared = prepare(); !prepared) {
    abort_reason = prepared.error();
  } else {
    // Sent only after the size check has passed. From here on the helper may change the card,
    // which is why writing is set and a later abort is judged differently.
    write_marker(marker, "ok");
    (*sink)(FlashJobMessage::progress(FlashMessageKind::Writing, 0, stats.image_bytes, 0, 0));
    writing = true;
    // The helper reads the marker again while it writes: that is how a cancel reaches it.
    while (!launch.wait_for(options.stop_poll)) {
      // Looked at only while the launch is still running: if the launch has ended by itself, its
      // result stands even when a cancel arrives at the same moment.
      if (stop->load()) {
        abort_reason = std::string(kCancelledText);
        break;
      }
    }
    if (!abort_reason) result = launch_result(launch);
  }

  bool lingering = false;
  if (abort_reason) {
    write_marker(marker, "abort");
    std::optional<ElevatedFlashResult> ended;
    // The wait is bounded because a launch may not react to the marker, for instance while it has
    // no rights yet. An empty ended means that it is still running.
    if (launch.wait_for(options.abort_wait)) ended = launch_result(launch);
    lingering = !ended;
    if (ended && *ended && writing) {
      // The helper had put block 0 on before it read "abort": the card is written.
      result = std::move(*ended);
    } else if (ended && !*ended && !helper_obeyed_abort(ended->error())) {
      // A failure of the helper's own, such as a refused device, tells more than "Flash cancelled"
      // and takes its place.
      result = fail(ended->error());
    } else {
      // Covers a launch still running, a helper that obeyed the abort, and one that ended well
      // although the preparation had failed.
      result = fail(*abort_reason);
    }
  }

  if (lingering) {
    // A helper that gets its rights later must still find "abort", and no other write may start
    // while it can: the marker and the claim go when the launch ends.
    auto& stopped = stopped_launches();
    {
      std::lock_guard lock(stopped.mutex);
      ++stopped.running;
    }
    // Takes over the launch, the marker and this copy of the claim. The count went up before the
    // task starts, so wait_for_stopped_launches can't miss it. The reference to stopped stays
    // usable because the object is static.
    spawn_task("helper-linger",
               [launch = std::move(launch), marker, claim = std::move(claim), &stopped]() mutable {
                 (void)launch.join();
                 // The claim and the marker go before the count drops, so whoever wakes at 0 finds
                 // this cleanup finished.
                 claim.reset();
                 remove_quietly(marker);
                 std::lock_guard lock(stopped.mutex);
                 --stopped.running;
                 stopped.ended.notify_all();
               });
  } else {
    remove_quietly(marker);
  }
  drop_temporary();
  // Does nothing when no slot was taken, as in the Temporary and Plain cases.
  slot.release();
  return result;
}

}  // namespace

// Blocks until each launch handed to a "helper-linger" task has ended; returns at once when there
// is none.
void wait_for_stopped_launches() {
  auto& stopped = stopped_launches();
  std::unique_lock lock(stopped.mutex);
  stopped.ended.wait(lock, [&] { return stopped.running == 0; });
}

void FlashJobRequest::describe(json::Fields<FlashJobRequest>& f) {
  f.name("FlashRequest");
  f("jobId", &FlashJobRequest::job_id);
  f("imagePath", &FlashJobRequest::image_path);
  f("targetDisk", &FlashJobRequest::target_disk);
  f("wifi", &FlashJobRequest::wifi);
  f("hostname", &FlashJobRequest::hostname);
  f("tailscale", &FlashJobRequest::tailscale);
  f("access", &FlashJobRequest::access);
  f("encryption", &FlashJobRequest::encryption);
  f("fightMode", &FlashJobRequest::fight_mode);
  f("restore", &FlashJobRequest::restore);
  f("cloudEnroll", &FlashJobRequest::cloud_enroll);
  f("initFormat", &FlashJobRequest::init_format);
}

// A message without a progress payload is written with default figures, and a kind without a phase
// name gets an empty one.
std::string write_flash_progress(const FlashJobMessage& message) {
  const auto* p = std::get_if<ProgressPayload>(&message.payload);
  ProgressPayload progress = p ? *p : ProgressPayload{};
  return json::write(records::FlashProgress{progress_phase_name(message.kind), progress.done,
                                            progress.total, progress.percent, progress.speed});
}

// Sorts messages by payload: progress goes to the emitter if there is one, phase marks and texts
// go to the log. The log is shared with run_flash_job, which reads it when the road has ended.
FlashJobSink on_flash_progress(EventEmitter emit, std::shared_ptr<PhaseLog> log) {
  return make_sink([emit = std::move(emit), log = std::move(log)](const FlashJobMessage& message) {
    if (message.is_progress()) {
      if (emit) emit(kFlashProgressEvent, write_flash_progress(message));
    } else if (const auto* mark = std::get_if<PhaseMarkPayload>(&message.payload)) {
      // The time is that of arrival here, on the same clock as the job's start and end.
      log->mark(mark->name, Clock::now());
    } else if (const auto* text = std::get_if<std::string>(&message.payload)) {
      log->add_diagnostic(*text);
    }
  });
}

ProvisionConfig provision_config_of(const FlashJobRequest& request,
                                    std::optional<std::string> restore) {
  // Every member named: with -Wmissing-field-initializers, a setting added to the card's
  // settings and not copied here does not compile, unless it has a default of its own (a flag);
  // the copy's test fills every member and catches those.
  return {.hostname = request.hostname,
          .wifi = request.wifi,
          .tailscale = request.tailscale,
          .access = request.access,
          .encryption = request.encryption,
          .fight_mode = request.fight_mode,
          .restore = std::move(restore),
          .cloud_enroll = request.cloud_enroll,
          .vexmorad = std::nullopt,
          .init_format = request.init_format};
}

// The order matters: claim, restore text, flags, package, road, event. A busy refusal or an
// unreadable backup returns before the flags are touched and before anything is recorded.
Result<VexmoradOutcome> run_flash_job(const FlashJobRequest& request, const FlashFlags& flags,
                                      EventEmitter emit, const FlashJobOptions& options) {
  auto claim = std::make_shared<JobClaim>();
  if (!claim->held()) return fail(kFlashBusyText);

  std::optional<std::string> restore;
  if (request.restore) {
    auto text = load_restore_backup(*request.restore, options.backups_dir);
    if (!text) return fail(text.error());
    restore = std::move(*text);
  }

  const ProvisionConfig config = provision_config_of(request, std::move(restore));
  // Made from the settings before the package is added; the package goes into the separate copy
  // named written.
  const records::ProvisionSummary summary = summarize_provision_config(config);
  auto log = std::make_shared<PhaseLog>();
  const auto start = Clock::now();
  RoadFigures stats;
  FlashJobSink sink = on_flash_progress(std::move(emit), log);
  // Cleared only under the claim, so a refused second call can't wipe out a cancel meant for the
  // running job.
  flags.cancel_requested->store(false);
  flags.stop->store(false);
  const StopFlag stop = flags.stop;

  // Cancel ends the package's download too, before the road starts.
  VexmoradPrepOptions vexmorad = options.vexmorad;
  vexmorad.cancel = stop.get();
  auto prepared = fetch_vexmorad_package(request.image_path, vexmorad);
  ProvisionConfig written = config;
  std::optional<VexmoradOutcome> final_outcome;
  // Either there is a package for the card, or the outcome is already settled and nothing is
  // written for it. Exactly one of written.vexmorad and final_outcome is set afterwards.
  if (auto* update = std::get_if<VexmoradUpdate>(&prepared)) {
    written.vexmorad = *update;
  } else {
    final_outcome = std::get<VexmoradOutcome>(prepared);
  }

  // Only the disk road gets the claim, since it may have to pass it on to a launch that outlives
  // this call.
  RoadResult road = request.target_disk.starts_with("usb:")
                        ? flash_over_usb(request.image_path, request.target_disk, sink, written,
                                         stop, stats, options.usb)
                        : disk_road(request, written, sink, stop, stats, options, claim);

  Result<VexmoradOutcome> result;
  if (!road) {
    result = fail(road.error());
  } else if (written.vexmorad) {
    // The road can succeed without an outcome for the package; that is reported as skipped, not as
    // written.
    result = road->value_or(
        VexmoradOutcome::skipped("the flash helper didn't say whether it wrote vexmorad"));
  } else {
    // Filled whenever written.vexmorad is empty, so the dereference holds.
    result = *final_outcome;
  }

  FlashJobFigures figures{.job_id = request.job_id,
                          .app_version = options.app_version,
                          .error = result ? std::nullopt : std::optional(result.error()),
                          .cancel_requested = flags.cancel_requested->load(),
                          .decompress_ms = stats.decompress_ms,
                          .image_bytes = stats.image_bytes,
                          .compressed = stats.compressed,
                          .phases = log->phases(),
                          .diagnostics = log->diagnostics(),
                          .summary = summary,
                          .start = start,
                          .end = Clock::now()};
  // Recorded for success and failure alike once the road has been taken; the error member is empty
  // on success.
  record_flash_event(flash_event_figures(figures), options.events_dir);
  return result;
}

}  // namespace vexmora
