// The flash helper's run: its switches, the ready marker, and the write itself.
#include "vexmora/flasher-ops/jobs/helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "jobs/helper_internal.hpp"
#include "vexmora/base/base64.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/engine.hpp"

namespace vexmora {
namespace fs = std::filesystem;
namespace {

// The application's marker holds a couple of bytes; anything longer is not "ok".
constexpr std::size_t kMarkerReadLimit = 4096;

// The first match decides. A name at the very end has no value and counts as absent.
std::optional<std::string> switch_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// Polls until the application has decided. The marker is read before the time is checked, so an
// answer that is there at the last look still counts, and there is at least one look even with a
// timeout of zero.
Status wait_for_marker(const HelperFolder& folder, const std::string& name,
                       const HelperOptions& options) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    switch (read_marker(folder, name)) {
      case Marker::Ready:
        return {};
      case Marker::Aborted:
        return fail(fmt::format("Cancelled before writing ({})", kPreparationAbortedText));
      case Marker::Undecided:
        break;
    }
    if (std::chrono::steady_clock::now() - start > options.marker_timeout) {
      return fail("Timed out waiting for the decompressed image");
    }
    std::this_thread::sleep_for(options.marker_interval);
  }
}

}  // namespace

// Undecided means "ask again", so whatever can't be read or is still empty must not end the run;
// any readable text other than "ok" does.
Marker read_marker(const HelperFolder& folder, const std::string& name) {
  // Through the folder, without blocking: a link or a FIFO put in its place is no answer.
  auto opened = folder.open_file(name, O_RDONLY);
  if (!opened) return Marker::Undecided;
  UniqueFd fd(*opened);
  std::string text;
  if (!read_at_most(fd.get(), kMarkerReadLimit, text)) return Marker::Undecided;
  if (text.size() > kMarkerReadLimit) return Marker::Aborted;
  if (!is_valid_utf8(text)) return Marker::Undecided;
  std::string_view content = trim_unicode_whitespace(text);
  if (content.empty()) return Marker::Undecided;
  // Surrounding whitespace is dropped first: "ok" with a line end is Ready, while "abort" and "OK"
  // are both Aborted.
  return content == "ok" ? Marker::Ready : Marker::Aborted;
}

// Holds kWriteAbortedText, by which helper_obeyed_abort in the job tells a cancel from a real
// failure.
std::string write_aborted_error() {
  return fmt::format("Cancelled while writing ({})", kWriteAbortedText);
}

Result<std::chrono::seconds> read_stall_limit(std::string_view text) {
  auto seconds = parse_decimal(text);
  // Both ends are allowed, 0 is not. The upper bound is checked on the unsigned number, before it
  // becomes a signed duration.
  if (!seconds || *seconds < 1 ||
      *seconds > static_cast<std::uint64_t>(kHelperStallLimitMax.count())) {
    return fail(fmt::format("Invalid stall limit \"{}\": expected whole seconds from 1 to {}", text,
                            kHelperStallLimitMax.count()));
  }
  return std::chrono::seconds(*seconds);
}

std::optional<HelperSwitches> read_helper_switches(std::span<const std::string> args) {
  auto device = switch_value(args, "--device");
  auto image = switch_value(args, "--image");
  auto progress = switch_value(args, "--progress-file");
  auto provision = switch_value(args, "--provision-file");
  // These four are required; the marker and the stall limit may be absent, and their values are
  // checked later by run_flash_helper.
  if (!device || !image || !progress || !provision) return std::nullopt;
  bool no_verify = false;
  for (const auto& a : args) no_verify = no_verify || a == "--no-verify";
  return HelperSwitches{.device = std::move(*device),
                        .image = std::move(*image),
                        .progress_file = std::move(*progress),
                        .provision_file = std::move(*provision),
                        .image_ready_file = switch_value(args, "--image-ready-file"),
                        .stall_limit = switch_value(args, "--stall-limit"),
                        .no_verify = no_verify};
}

// Writes one image to one card. The steps go from harmless to final: settings, device check,
// marker, image, one more look for a cancel, and only then the opening that clears the card's
// layout. Errors are returned as text for the caller to write out.
Result<std::optional<VexmoradOutcome>> run_helper_flash(
    std::string_view device_path, const fs::path& image_path, const HelperFolder& folder,
    const std::optional<std::string>& marker_name, std::string_view provision_text, bool no_verify,
    const HelperLineSink& lines, const HelperDiagSink& diag, const HelperOptions& options) {
  // Settings that can't be decoded or parsed end the run here, before the wait for the image.
  auto bytes = base64_decode_checked(provision_text);
  if (!bytes) return fail(fmt::format("Failed to decode provision config: {}", bytes.error()));
  auto config = parse_provision_config(*bytes);
  if (!config) return fail(fmt::format("Failed to parse provision config: {}", config.error()));

  lines(kDeviceLine);
  diag(fmt::format("opening device {}", device_path));
  // The device is checked now, but opened (and its layout cleared) only once the image is open:
  // nothing on the card changes for a run that ends before it could write.
  if (!whole_disk_name(device_path, options.drives.sysfs)) {
    return fail(fmt::format("Invalid physical drive id: {}", device_path));
  }
  if (auto offered = check_writable_drive(device_path, options.drives); !offered) {
    return fail(offered.error());
  }

  // Without a marker the image is taken as ready, and the later checks for a cancel are skipped
  // too.
  if (marker_name) {
    diag("waiting for image (decompressing in main process)");
    if (auto ready = wait_for_marker(folder, *marker_name, options); !ready) {
      return fail(ready.error());
    }
    diag("image ready");
  }

  // From here on every step may block on the image or the card; the watchdog keeps the helper
  // cancellable and finite while one does.
  std::timed_mutex line_lock;
  // The watchdog is given the same lock and line sink, so from here on lines go through say to
  // keep two threads from mixing them. The direct calls above need no lock because it was not yet
  // running.
  auto say = [&](const HelperLineSink& sink, std::string_view text) {
    std::lock_guard lock(line_lock);
    sink(text);
  };
  HelperWatchdog watchdog(folder, marker_name,
                          {.check_interval = options.abort_check_interval,
                           .abort_grace = options.abort_grace,
                           .stall = options.stall_limit},
                          line_lock, lines);
  // Started after the wait for the marker, which may be long and has a timeout of its own.
  watchdog.start();

  // With the user's identity: root's rights must not reach a file the user may not read.
  auto image_fd = open_as_user(image_path, folder.owner());
  if (!image_fd) return fail(fmt::format("Failed to open image: {}", image_fd.error()));
  auto image = FileImageSource::adopt(std::move(*image_fd));
  auto length = image->length();
  if (!length) return fail(fmt::format("Failed to stat image: {}", length.error().text));
  watchdog.moved();
  say(diag, fmt::format("image open, {} bytes", *length));

  // A cancel may have come while the image was opened: the card is still untouched.
  if (marker_name && read_marker(folder, *marker_name) == Marker::Aborted) {
    return fail(fmt::format("Cancelled before writing ({})", kPreparationAbortedText));
  }

  // Checks again, itself, that the path is an offered whole disk and not the system disk.
  // Opening it clears its layout.
  watchdog.set_card(CardState::Cleared);
  // The card state was set to Cleared beforehand: if the opening hangs or fails halfway, the
  // layout may already be gone.
  auto drive = open_physical_drive(device_path, options.drives);
  if (!drive) return fail(drive.error());
  watchdog.moved();
  // The offset of the end is the size of the device; the seek to the start below undoes the move.
  auto size = (*drive)->seek(SeekOrigin::End, 0);
  if (!size) return fail(step_error("device probe: seek to end of device", size.error()));
  say(diag, fmt::format("device open, size {} bytes", *size));
  if (auto r = (*drive)->seek(SeekOrigin::Start, 0); !r) {
    return fail(step_error("device probe: seek to start of device", r.error()));
  }

  AbortWatch watch(folder, marker_name, options.abort_check_interval);
  // The engine works on these wrappers instead of the bare drive and image, which brings the abort
  // check and the watchdog into its reads and writes.
  WatchedDrive watched(**drive, watch, watchdog);
  WatchedImage watched_image(*image, watchdog);
  EngineProgress progress = [&](std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
    // Not every report yields a line, but each one arms the watch.
    if (auto line = stage_line(phase, done, total)) say(lines, *line);
    watch.arm();
  };
  FlashOptions flash{.image_length = *length, .verify = !no_verify};
  auto result = flash_to_device(watched, watched_image, flash, *config, progress);
  watchdog.stop();
  // A write broken off by the watch fails with some drive error; the abort text replaces it. A run
  // that succeeded keeps its result even if a cancel came late.
  if (!result && watch.tripped()) result = fail(write_aborted_error());

  // The image first, then the drive.
  image.reset();
  drive->reset();
  return result;
}

// Turns the switches into a run and its result into lines and an exit code. The progress file is
// opened first, so that later errors can reach the application through it.
int run_flash_helper(std::span<const std::string> args, const HelperOptions& options) {
  auto switches = read_helper_switches(args);
  if (!switches) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kHelperUsageText.size()),
                 kHelperUsageText.data());
    std::fflush(stderr);
    return kHelperExitUsage;
  }
  const uid_t owner = options.invoking_uid ? *options.invoking_uid : helper_invoking_uid();

  // Until the progress file has passed its checks, lines go to the output only.
  HelperProgressFile output(-1);
  const fs::path progress_path = switches->progress_file;
  fs::path dir = progress_path.parent_path();
  // A bare file name has no parent path; "." stands for the current folder.
  if (dir.empty()) dir = ".";
  auto folder = HelperFolder::open(dir, owner);
  if (!folder) {
    output.write_error_line(fmt::format("Failed to open progress file: {}", folder.error()));
    return kHelperExitFailed;
  }
  auto progress_name = folder->name_of(progress_path);
  // Neither flag creates the file, so it must exist already. With O_APPEND each write lands at the
  // end.
  auto progress_fd = progress_name ? folder->open_file(*progress_name, O_WRONLY | O_APPEND)
                                   : Result<int>(fail(progress_name.error()));
  if (!progress_fd) {
    output.write_error_line(fmt::format("Failed to open progress file: {}", progress_fd.error()));
    return kHelperExitFailed;
  }
  UniqueFd progress_file(*progress_fd);
  HelperProgressFile progress(progress_file.get());

  // Only the name is checked here; the content is read after the remaining switches have been
  // accepted.
  auto provision_name = folder->name_of(switches->provision_file);
  if (!provision_name) {
    progress.write_error_line(provision_read_failure(provision_name.error()));
    return kHelperExitFailed;
  }
  std::optional<std::string> marker_name;
  if (switches->image_ready_file) {
    auto name = folder->name_of(*switches->image_ready_file);
    if (!name) {
      progress.write_error_line(fmt::format("Failed to read the ready marker: {}", name.error()));
      return kHelperExitFailed;
    }
    marker_name = std::move(*name);
  }

  // The options are const, so the switch's limit goes into a copy; without the switch the given
  // limit stays.
  HelperOptions limited = options;
  if (switches->stall_limit) {
    auto limit = read_stall_limit(*switches->stall_limit);
    if (!limit) {
      progress.write_error_line(limit.error());
      return kHelperExitFailed;
    }
    limited.stall_limit = *limit;
  }

  auto text = take_provision_file(*folder, *provision_name);
  if (!text) {
    progress.write_error_line(text.error());
    return kHelperExitFailed;
  }

  // Trimmed so that a line end in the file doesn't become part of the base64 text. The view points
  // into text, which lives until the call is over.
  auto result = run_helper_flash(
      switches->device, switches->image, *folder, marker_name, trim_unicode_whitespace(*text),
      switches->no_verify, [&](std::string_view line) { progress.write_progress_line(line); },
      [&](std::string_view note) { progress.write_diag_line(note); }, limited);
  if (!result) {
    progress.write_error_line(result.error());
    return kHelperExitFailed;
  }
  // The outcome comes before the done line, so a reader that stops at "done" has already seen it.
  // Without one, run_flash_job reports the package as skipped.
  if (*result) progress.write_outcome_line(**result);
  progress.write_done_line();
  return kHelperExitDone;
}

}  // namespace vexmora
