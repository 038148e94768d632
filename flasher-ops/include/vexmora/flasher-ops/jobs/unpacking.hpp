#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/usb-protocol/board_storage.hpp"

namespace vexmora {

// Decoded bytes of a gzip (all members) or xz (one stream, no memory limit) file.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // Fills up to out.size() bytes; 0 at the end of the data. The error is the decoder's message.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// "Failed to open image: {}" when the file cannot be opened.
[[nodiscard]] Result<std::unique_ptr<ImageDecoder>> open_image_decoder(
    const std::filesystem::path& source, bool gzip);

// Called with the bytes written so far; `final` on the last call of a complete run.
using UnpackProgress = std::function<void(std::uint64_t done, bool final)>;

// Streams the decoded image into target in 1 MiB pieces, reporting at most every 100 ms and once
// at the end. A raised stop deletes the target ("Flash cancelled"); other failures leave it.
[[nodiscard]] Status unpack_image_file(const std::filesystem::path& source,
                                       const std::filesystem::path& target, bool gzip,
                                       const std::atomic<bool>& stop,
                                       const UnpackProgress& progress);

// The process-wide slot for whoever unpacks into the image cache or uses its unpacked copy.
class FlashSlot {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FlashSlot* slot) : slot_(slot) {}
    Guard(Guard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        slot_ = o.slot_;
        o.slot_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    bool held() const { return slot_ != nullptr; }
    void release();

   private:
    FlashSlot* slot_ = nullptr;
  };

  // Takes the permit if it is free right now.
  bool try_acquire();
  // Waits for the permit, without a cancel check.
  Guard wait();
  void release();

 private:
  std::atomic<int> permits_{1};
};

// The one slot of the process.
FlashSlot& flash_slot();

// Tries every 100 ms; "Flash cancelled" when stop is raised while the slot is busy.
[[nodiscard]] Result<FlashSlot::Guard> acquire_flash_slot(const std::atomic<bool>& stop);

// Figures of one flash job for its usage event, filled by the road that runs.
struct RoadFigures {
  std::optional<std::uint64_t> decompress_ms;  // only when an unpacking really ran
  std::uint64_t image_bytes = 0;               // the file that is written, after unpacking
  bool compressed = false;                     // the requested image is ".xz" or ".gz"
  bool operator==(const RoadFigures&) const = default;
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

// Beside an unpacked copy: which compressed file it came from (device, inode, size, mtime).
inline constexpr std::string_view kSourceStampSuffix = ".source";
std::filesystem::path source_stamp_path(const std::filesystem::path& unpacked);
std::optional<std::string> source_identity(const std::filesystem::path& source);

// Deletes every regular ".img" and ".img.partial" file (and the stamp of each) of the folder (names
// compared lower-cased) except kept. Errors are ignored.
void scan_image_cache(const std::filesystem::path& folder, const std::filesystem::path& kept);

// Unpacks source into target through "<target stem>.img.partial", renamed when complete. A target
// at least as large as the source whose stamp names this very source is taken to be there already
// (false, nothing done). Before an
// unpacking the folder's other unpacked images and partial files are deleted.
[[nodiscard]] Result<bool> unpack_image(const std::filesystem::path& source,
                                        const std::filesystem::path& target,
                                        const FlashJobSink& sink, const StopFlag& stop);

// The unpacking on a blocking worker, straight into target; gzip when lower_source ends with
// ".gz", xz otherwise. Progress goes to the sink as decompressing messages.
[[nodiscard]] Status run_unpack_job(const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    std::string_view lower_source, const FlashJobSink& sink,
                                    const StopFlag& stop);

}  // namespace vexmora
