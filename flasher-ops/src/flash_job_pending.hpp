#pragma once

// Stand-ins for the unpacking steps, the road figures and the target list until they are on main;
// names and shapes are theirs, so switching is an include and a namespace.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/decompress.hpp"
#include "vexmora/flasher-ops/flash_progress.hpp"
#include "vexmora/flasher-ops/usb_targets.hpp"
#include "vexmora/flasher-ops/validation.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora::pending {

struct FlashStats {
  std::optional<std::uint64_t> decompress_ms;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
};

using RoadResult = Result<std::optional<VexmoradOutcome>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline std::string lower_path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

inline std::optional<std::filesystem::path> unpacked_image_path(
    const std::filesystem::path& image, const Result<std::filesystem::path>& cache) {
  std::string lower = lower_path_text(image);
  if (!ends_with(lower, ".xz") && !ends_with(lower, ".gz")) return std::nullopt;
  if (!cache) return std::nullopt;
  std::error_code ec;
  auto folder = std::filesystem::canonical(*cache, ec);
  if (ec) return std::nullopt;
  auto canon = std::filesystem::canonical(image, ec);
  if (ec || canon.parent_path() != folder) return std::nullopt;
  auto out = canon;
  out.replace_extension();
  return out;
}

inline void scan_image_cache(const std::filesystem::path& folder,
                             const std::filesystem::path& kept) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string lower = lower_path_text(entry.path().filename());
    if ((ends_with(lower, ".img") || ends_with(lower, ".img.partial")) && entry.path() != kept)
      std::filesystem::remove(entry.path(), ec);
  }
}

inline Status run_unpack_job(const std::filesystem::path& source,
                             const std::filesystem::path& target, std::string_view lower_source,
                             const FlashJobSink& sink, const StopFlag& stop) {
  (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, 0, 0, 0, 0));
  bool gzip = ends_with(lower_source, ".gz");
  auto worker = std::async(std::launch::async, [=]() -> Status {
    mark_task_thread(true);
    return unpack_image_file(source, target, gzip, *stop, [&](std::uint64_t done, bool final) {
      (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, done, final ? done : 0,
                                        final ? 100.0 : 0.0, 0));
    });
  });
  try {
    return worker.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Decompress task failed: {}", e.what()));
  }
}

inline Result<bool> unpack_image(const std::filesystem::path& source,
                                 const std::filesystem::path& target, const FlashJobSink& sink,
                                 const StopFlag& stop) {
  std::error_code e1, e2;
  auto have = std::filesystem::file_size(target, e1);
  auto need = std::filesystem::file_size(source, e2);
  if (!e1 && !e2 && have >= need) return false;
  if (!target.has_parent_path()) return fail("The image cache has no folder");
  scan_image_cache(target.parent_path(), target);
  auto partial = target;
  partial.replace_extension("img.partial");
  if (auto done = run_unpack_job(source, partial, lower_path_text(source), sink, stop); !done)
    return fail(done.error());
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return fail(fmt::format("Failed to keep the image: {}", ec.message()));
  return true;
}

inline RoadResult flash_over_usb(std::string_view, std::string_view target, const FlashJobSink&,
                                 const ProvisionConfig&, const StopFlag&, FlashStats&) {
  return fail(fmt::format("{} is not a board this Flasher can write over USB", target));
}

inline DiskInfo disk_target(const DriveRecord& drive) {
  std::string name = drive.name;
  if (!drive.bus.empty() && drive.bus != "Other") name += " (" + drive.bus + ")";
  return {drive.path, name, drive.size, human_size(drive.size), true, false, {}};
}

inline Result<std::vector<DiskInfo>> list_targets() {
  auto worker = std::async(std::launch::async, [] {
    mark_task_thread(true);
    std::vector<DiskInfo> out;
    for (const auto& d : enumerate_drives())
      if (is_offered_drive(d)) out.push_back(disk_target(d));
    return out;
  });
  std::vector<DiskInfo> disks;
  try {
    disks = worker.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Disk enumeration task failed: {}", e.what()));
  }
  for (auto& b : list_usb_board_targets()) disks.push_back(std::move(b));
  return disks;
}

}  // namespace vexmora::pending
