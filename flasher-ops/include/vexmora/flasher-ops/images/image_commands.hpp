#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/vexmorad_prep.hpp"

// The image commands that run ahead of a write: the unpacked copy of a downloaded image, and the
// daemon package the card will carry.
namespace vexmora {

struct PrepareImageOptions {
  std::function<Result<std::filesystem::path>()> cache_dir;  // none: images_cache_dir
};

// Unpacks a compressed image lying in the image cache into its unpacked copy beside it, so that
// the write finds it ready; any other file needs nothing. Waits for the flash slot, without a
// cancel, before it looks at the copy.
[[nodiscard]] Status prepare_image(std::string_view image_path,
                                   const PrepareImageOptions& options = {});

// Settles the daemon package for an image (a release version or a local file's name) and keeps a
// verified copy in the cache; a freshly stored package replaces the older ones. Never fails:
// every problem is a "skipped" outcome.
VexmoradOutcome prepare_vexmorad(std::string_view image, VexmoradPrepOptions options = {});

}  // namespace vexmora
