#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora {

// The maker's package repository; the index and the packages lie under it. The environment
// variable, when set, replaces it (whole-application tests point it at a loopback server).
inline constexpr std::string_view kVexmoradRepository = "https://packages.vexmora.com/vexmorad";
inline constexpr const char* kVexmoradRepositoryEnv = "VEXMORA_FLASHER_PACKAGE_REPOSITORY";

// The most the suite's index may hold: it names a handful of packages in a few KiB each.
inline constexpr std::size_t kVexmoradIndexLimit = 8 * 1024 * 1024;
// The most the package may hold: the daemon and its files are a few MiB.
inline constexpr std::size_t kVexmoradPackageLimit = 128 * 1024 * 1024;
// The longest each may take to arrive whole: their bounds at about 70 KB/s.
inline constexpr std::chrono::seconds kVexmoradIndexDeadline{120};
inline constexpr std::chrono::minutes kVexmoradPackageDeadline{30};

struct VexmoradPrepOptions {
  std::string repository;                                    // empty: kVexmoradRepository
  const http::Client* client = nullptr;                      // none: the shared client
  std::function<Result<std::filesystem::path>()> cache_dir;  // none: app_cache_dir
  // Called with the package's path after a download was checked and kept (not for a cached one).
  std::function<void(const std::filesystem::path&)> on_stored;
  // Raised by the job the package is fetched for: its requests end at once.
  const std::atomic<bool>* cancel = nullptr;
};

// The package to put on the card, or what to report instead ("builtIn", or "skipped" with why).
using VexmoradPreparation = std::variant<VexmoradUpdate, VexmoradOutcome>;

// Decides the daemon package for the image named by image_path (as the request gave it): its
// suite's index is fetched, the chosen package taken from the cache folder "vexmorad" by name or
// downloaded, checked against its SHA-256 and kept through a ".part" file. Never fails: every
// problem becomes "skipped".
VexmoradPreparation fetch_vexmorad_package(std::string_view image_path,
                                           const VexmoradPrepOptions& options = {});

}  // namespace vexmora
