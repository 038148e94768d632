#include "vexmora/flasher-ops/images/image_commands.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include "vexmora/flasher-ops/jobs/flash_progress.hpp"
#include "vexmora/flasher-ops/jobs/request_checks.hpp"
#include "vexmora/flasher-ops/jobs/unpacking.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

// Every other stored package goes once a new one is kept. Only the exact extension "deb" counts;
// temporary ".part" files stay.
void remove_other_packages(const fs::path& kept) {
  std::error_code ec;
  fs::directory_iterator it(kept.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path == kept || path.extension() != ".deb") continue;
    std::error_code ignored;
    if (!fs::is_directory(entry.symlink_status(ignored))) fs::remove(path, ignored);
  }
}

}  // namespace

Status prepare_image(std::string_view image_path, const PrepareImageOptions& options) {
  auto canonical = check_image_path(image_path);
  if (!canonical) return fail(canonical.error());
  auto target =
      unpacked_image_path(*canonical, options.cache_dir ? options.cache_dir() : images_cache_dir());
  if (!target) return {};

  FlashSlot::Guard slot = flash_slot().wait();
  // Nothing raises this flag: a cancelled write must not end the preparation.
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto unpacked = unpack_image(*canonical, *target, ignore_flash_message(), never);
  if (!unpacked) return fail(unpacked.error());
  return {};
}

VexmoradOutcome prepare_vexmorad(std::string_view image, VexmoradPrepOptions options) {
  options.on_stored = remove_other_packages;
  auto prepared = fetch_vexmorad_package(image, options);
  if (auto* outcome = std::get_if<VexmoradOutcome>(&prepared)) return *outcome;
  return VexmoradOutcome::added(std::get<VexmoradUpdate>(prepared).version);
}

}  // namespace vexmora
