/*
 * Works out the per-user folders for settings, logs, backups and caches from the XDG variables,
 * with defaults under HOME. The folder functions append the application identifier to a base from
 * xdg_base_dir and fail when there is none. Paths are only computed here; no folder is created.
 */
#include "vexmora/platform/folders.hpp"

#include <unistd.h>

#include <cstdlib>

#include "vexmora/base/identity.hpp"
#include "vexmora/platform/users.hpp"

namespace vexmora {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // Relative values are invalid by the XDG rules and must be ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // HOME takes precedence over the home recorded for the real user id.
  if (auto home = absolute_env("HOME")) return home;
  auto user = user_entry(::getuid());
  if (!user || !user->home.is_absolute()) return std::nullopt;
  return user->home;
}

std::optional<std::filesystem::path> xdg_base_dir(XdgDir which) {
  const char* var = nullptr;
  const char* fallback = nullptr;
  switch (which) {
    case XdgDir::Config:
      var = "XDG_CONFIG_HOME";
      fallback = ".config";
      break;
    case XdgDir::Data:
      var = "XDG_DATA_HOME";
      fallback = ".local/share";
      break;
    case XdgDir::Cache:
      var = "XDG_CACHE_HOME";
      fallback = ".cache";
      break;
    case XdgDir::State:
      var = "XDG_STATE_HOME";
      fallback = ".local/state";
      break;
  }
  if (auto p = absolute_env(var)) return p;
  // With HOME=/home/u and XDG_DATA_HOME unset, empty or relative, Data gives /home/u/.local/share.
  // Unlike home_dir, this doesn't consult the user's account entry, so without a usable HOME there
  // is no result.
  if (auto home = absolute_env("HOME")) return *home / fallback;
  return std::nullopt;
}

Result<std::filesystem::path> config_dir() {
  auto base = xdg_base_dir(XdgDir::Config);
  if (!base) return fail("unknown path");
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> log_dir() {
  auto base = xdg_base_dir(XdgDir::State);
  if (!base) return fail("unknown path");
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> backups_dir() {
  auto base = xdg_base_dir(XdgDir::Data);
  if (!base) return fail("This system has no data directory");
  return *base / kAppIdentifier / "backups";
}

Result<std::filesystem::path> app_cache_dir() {
  auto base = xdg_base_dir(XdgDir::Cache);
  if (!base) return fail("This system has no cache directory");
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> images_cache_dir() {
  auto dir = app_cache_dir();
  // Passes on the cache folder's own error message unchanged.
  if (!dir) return dir;
  return *dir / "images";
}

}  // namespace vexmora
