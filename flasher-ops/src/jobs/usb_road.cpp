/*
 * Writes an image to a board's built-in storage over USB. The request is checked first, then a
 * private working copy of the image is made, customized as a plain file, and sent to the board,
 * which is restarted at the end. The user's own image is thus left as it was, and the
 * customization result is what the caller gets back. Figures are filled in as the steps finish, so
 * a failed run still leaves those gathered up to that point.
 */
#include "vexmora/flasher-ops/jobs/usb_road.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-ops/jobs/request_checks.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/usb-protocol/transport.hpp"

namespace vexmora {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsbPrefix = "usb:";
// Added to the current time to form the deadline for preparing the board; the image write that
// follows is not measured against it.
constexpr auto kBoardSessionLimit = std::chrono::seconds(20);

std::uint64_t elapsed_ms(Clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Status copy_image(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Failed to copy the image: " + os_error_text(ec.value()));
  return {};
}

// Removes the working copy however the road ends.
class TemporaryImage {
 public:
  // The file name is fixed, so a copy left by an earlier run may still be there; it is cleared
  // before the new one is made.
  explicit TemporaryImage(fs::path path) : path_(std::move(path)) { remove(); }
  ~TemporaryImage() { remove(); }
  // Two owners of one path would let the first destructor delete a file the second still needs,
  // hence no copying.
  TemporaryImage(const TemporaryImage&) = delete;
  TemporaryImage& operator=(const TemporaryImage&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  fs::path path_;
};

// What the steps of one run share. It holds references to the arguments of flash_over_usb and must
// not outlive that call.
struct Road {
  const FlashJobSink& sink;
  const StopFlag& stop;
  RoadFigures& stats;
  const UsbRoadOptions& options;

  // The host and the clock can be supplied through the session options; otherwise the real ones
  // are used.
  usb::UsbHost& host() const {
    return options.session.host ? *options.session.host : board_usb_host();
  }
  Clock::time_point now() const {
    return options.session.now ? options.session.now() : Clock::now();
  }

  // The working copy: the image cache's unpacked copy (made under the slot if need be), a direct
  // unpacking, or a plain copy.
  Status make_working_copy(const fs::path& image, const std::string& lower, bool compressed,
                           const fs::path& temporary) {
    // Set just for a .xz or .gz image that lies directly in the image cache folder. Other images
    // are unpacked or copied straight to the temporary path.
    auto cached = unpacked_image_path(
        image, options.image_cache_dir ? options.image_cache_dir() : images_cache_dir());
    if (cached) {
      // The slot has to cover the copy as well as the unpacking: unpack_image clears other images
      // out of the cache folder, so a second job could otherwise delete this one while it is being
      // copied.
      auto slot = acquire_flash_slot(*stop);
      if (!slot) return fail(slot.error());
      auto started = Clock::now();
      auto unpacked = unpack_image(image, *cached, sink, stop);
      if (!unpacked) return fail(unpacked.error());
      // False means an earlier unpacked copy was reused. No decompress time is recorded then,
      // since nothing was unpacked.
      if (*unpacked) stats.decompress_ms = elapsed_ms(started);
      return copy_image(*cached, temporary);  // the slot goes with this scope
    }
    if (compressed) {
      auto started = Clock::now();
      if (auto done = run_unpack_job(image, temporary, lower, sink, stop); !done) {
        return fail(done.error());
      }
      stats.decompress_ms = elapsed_ms(started);
      return {};
    }
    return copy_image(image, temporary);
  }

  RoadResult write_board(const SocTableEntry& soc, const fs::path& temporary) {
    std::error_code ec;
    // Measured on the working copy after customizing, so the capacity check and the write use the
    // length of the file that is really sent.
    std::uint64_t image_length = fs::file_size(temporary, ec);
    if (ec) return fail("Failed to read the image: " + os_error_text(ec.value()));
    stats.image_bytes = image_length;

    (*sink)(FlashJobMessage::mark("device"));
    if (!find_usb_device(soc, host())) {
      return fail(fmt::format("No {} board in USB flashing mode is connected", soc.label));
    }
    BoardSessionOptions session = options.session;
    // The session gets a bare pointer to the flag; the shared pointer that Road refers to keeps it
    // alive through the call.
    session.cancel = stop.get();
    auto transport = prepare_board_over_usb(now() + kBoardSessionLimit, soc, session);
    if (!transport) return fail(transport.error());
    auto info = usb::read_flash_info(*transport);
    if (!info) {
      return fail("Could not read the board's storage size: " + info.error().debug());
    }
    std::uint64_t storage_size = info->size_bytes();
    auto label = fmt::format("the board's built-in storage ({})", human_size(storage_size));
    // This must come before the storage object is built and written to, so that an image that is
    // too large leaves the board's contents alone.
    if (auto fits = check_card_capacity(image_length, storage_size, label); !fits) {
      return fail(fits.error());
    }

    auto storage = std::make_unique<usb::BoardStorage>(std::move(*transport), storage_size, stop);
    auto written = run_blocking(
        [&temporary, storage = std::move(storage), image_length, sink = sink]() mutable {
          return flash_file_to_board(temporary, std::move(storage), image_length, sink);
        });
    // There are two layers of failure: the outer result tells whether the task itself ran, the
    // inner one whether the write succeeded.
    if (!written) return fail("The USB write task failed: " + written.error());
    if (!*written) {
      // A raised stop flag decides the message, whatever error the interrupted write reported.
      if (stop->load()) return fail("Cancelled");
      return fail(written->error());
    }

    // The transport was moved into the storage object, which is gone by now. The restart therefore
    // needs a fresh lookup and a new session, and a board unplugged in the meantime is noticed
    // here.
    auto record = find_usb_device(soc, host());
    if (!record) return fail("The board disconnected before it could restart");
    auto again = open_board(*record, host());
    if (!again) return fail(again.error());
    if (auto reset = usb::reset_device(*again, usb::kResetRestart); !reset) {
      return fail("Could not restart the board: " + reset.error().debug());
    }
    // Customizing happened earlier on the working copy, so the write has no outcome of its own to
    // report.
    return std::optional<VexmoradOutcome>();
  }
};

}  // namespace

RoadResult flash_over_usb(std::string_view image_path, std::string_view target_path,
                          const FlashJobSink& sink, const ProvisionConfig& config,
                          const StopFlag& stop, RoadFigures& stats, const UsbRoadOptions& options) {
  if (auto allowed = check_fight_mode_access(config); !allowed) {
    return fail(allowed.error());
  }
  const SocTableEntry* soc = nullptr;
  // The text after the prefix is the lookup key: "usb:abc" looks up "abc". A missing prefix and an
  // unknown key both leave soc null and end in the same refusal.
  if (target_path.starts_with(kUsbPrefix)) {
    auto key = target_path.substr(kUsbPrefix.size());
    soc = options.soc_for_key ? options.soc_for_key(key) : vexmora::soc_for_key(key);
  }
  if (!soc) {
    return fail(fmt::format("{} is not a board this Flasher can write over USB", target_path));
  }
  auto image = check_image_path(image_path);
  if (!image) return fail(image.error());
  std::string lower = lower_path_text(*image);
  // Tested on the lowercased path, so "CARD.IMG.XZ" counts as compressed too.
  bool compressed = lower.ends_with(".xz") || lower.ends_with(".gz");
  stats.compressed = compressed;
  auto folder = options.temp_dir ? options.temp_dir() : flasher_temp_dir();
  if (!folder) return fail(folder.error());

  // Declared ahead of the steps that use the file, so each return below removes the working copy.
  TemporaryImage temporary(*folder / kUsbTemporaryImageName);
  Road road{sink, stop, stats, options};
  if (auto copied = road.make_working_copy(*image, lower, compressed, temporary.path()); !copied) {
    return fail(copied.error());
  }

  (*sink)(FlashJobMessage::mark("customize"));
  auto customized = run_blocking(
      [path = temporary.path(), config]() { return customize_image_file(path, config); });
  if (!customized) return fail("The customize task failed: " + customized.error());
  if (!*customized) return fail(customized->error());
  std::optional<VexmoradOutcome> outcome = **customized;

  // Just the success of the write matters here; its empty outcome is dropped in favour of the one
  // from customizing.
  if (auto written = road.write_board(*soc, temporary.path()); !written) {
    return fail(written.error());
  }
  return outcome;
}

RoadResult customize_image_file(const fs::path& image, ProvisionConfig config) {
  auto device = ImageFileDevice::open(image.string());
  if (!device) return fail("Failed to open the image: " + device.error().text);
  return customize_image(**device, config);
}

RoadResult flash_file_to_board(const fs::path& image, std::unique_ptr<usb::BoardStorage> storage,
                               std::uint64_t image_length, const FlashJobSink& sink) {
  auto source = FileImageSource::open(image.string());
  if (!source) return fail("Failed to open the image: " + source.error().text);
  FlashOptions options{.image_length = image_length, .verify = false};
  // The empty config keeps the engine from provisioning again, as the image file already carries
  // the changes.
  RoadResult written =
      flash_to_device(*storage, **source, options, ProvisionConfig{}, report_engine_progress(sink));
  // Ends this session with the board before returning, because write_board opens the board again
  // to restart it.
  storage.reset();
  return written;
}

}  // namespace vexmora
