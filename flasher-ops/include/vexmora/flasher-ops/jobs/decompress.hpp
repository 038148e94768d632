#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Decoded bytes of a gzip (all members) or xz (one stream, no memory limit) file.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // Fills up to out.size() bytes; 0 at the end of the data. The error is the decoder's message.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// "Failed to open image: {}" when the file cannot be opened.
Result<std::unique_ptr<ImageDecoder>> open_image_decoder(const std::filesystem::path& source,
                                                         bool gzip);

// Called with the bytes written so far; `final` on the last call of a complete run.
using UnpackProgress = std::function<void(std::uint64_t done, bool final)>;

// Streams the decoded image into target in 1 MiB pieces, reporting at most every 100 ms and once
// at the end. A raised stop deletes the target ("Flash cancelled"); other failures leave it.
Status unpack_image_file(const std::filesystem::path& source, const std::filesystem::path& target,
                         bool gzip, const std::atomic<bool>& stop, const UnpackProgress& progress);

}  // namespace vexmora
