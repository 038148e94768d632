#include "vexmora/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vexmora/base/identity.hpp"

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
  if (auto home = absolute_env("HOME")) return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  std::filesystem::path dir(pw.pw_dir);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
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
  if (!dir) return dir;
  return *dir / "images";
}

}  // namespace vexmora
