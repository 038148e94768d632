#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/usb-protocol/board_storage.hpp"

namespace vexmora {

// Figures of one flash job for its usage event, filled by the road that runs.
struct FlashStats {
  std::optional<std::uint64_t> decompress_ms;  // only when an unpacking really ran
  std::uint64_t image_bytes = 0;               // the file that is written, after unpacking
  bool compressed = false;                     // the requested image is ".xz" or ".gz"
  bool operator==(const FlashStats&) const = default;
};

// What a road ends with: an error text, or success with what the writer did with the daemon
// package (none when it said nothing).
using RoadResult = Result<std::optional<VexmoradOutcome>>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A path as text with the ASCII letters lowered (the tests of ".xz" and ".gz").
std::string lower_path_text(const std::filesystem::path& path);

// The unpacked copy's path (the last extension dropped) when the image is ".xz"/".gz" and lies
// directly in the image cache folder (both canonicalised); none otherwise, also when the cache
// folder is unknown. Creates and changes nothing.
std::optional<std::filesystem::path> unpacked_image_path(
    const std::filesystem::path& image, const Result<std::filesystem::path>& cache);
std::optional<std::filesystem::path> unpacked_image_path(const std::filesystem::path& image);

// Deletes every ".img" and ".img.partial" file of the folder (names compared lower-cased) except
// kept. Errors are ignored.
void scan_image_cache(const std::filesystem::path& folder, const std::filesystem::path& kept);

// Unpacks source into target through "<target stem>.img.partial", renamed when complete. A target
// at least as large as the source is taken to be there already (false, nothing done). Before an
// unpacking the folder's other unpacked images and partial files are deleted.
Result<bool> unpack_image(const std::filesystem::path& source, const std::filesystem::path& target,
                          const FlashJobSink& sink, const StopFlag& stop);

// The unpacking on a blocking worker, straight into target; gzip when lower_source ends with
// ".gz", xz otherwise. Progress goes to the sink as decompressing messages.
Status run_unpack_job(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::string_view lower_source, const FlashJobSink& sink,
                      const StopFlag& stop);

// The boot-partition customisation applied in place to an image file. Blocking.
RoadResult customize_image_file(const std::filesystem::path& image, ProvisionConfig config);

// Writes the image file onto the board's storage through the engine, without read-back and with
// an empty configuration; the storage (and with it the board's transport) is dropped before the
// result is returned. Blocking.
RoadResult flash_file_to_board(const std::filesystem::path& image,
                               std::unique_ptr<usb::BoardStorage> storage,
                               std::uint64_t image_length, const FlashJobSink& sink);

}  // namespace vexmora
