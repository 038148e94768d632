#pragma once

// STAND-INS, each behind one function, for checks and engine entry points that are being added
// elsewhere right now. Replace each body with a call to the real function once it is on main,
// then delete this file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-ops/flash_jobs.hpp"
#include "vexmora/flasher-ops/validation.hpp"

namespace vexmora::pending {

// STAND-IN for check_image_path.
inline Result<std::filesystem::path> check_image_path(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return fail("Image path does not resolve: " + os_error_text(ec.value()));
  if (!std::filesystem::is_regular_file(canonical, ec)) return fail("Image path is not a file");
  return canonical;
}

// STAND-IN for check_fight_mode_access.
inline Status check_fight_mode_access(const ProvisionConfig& config) {
  if (!config.fight_mode) return {};
  auto trimmed = [](const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  };
  auto scalars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  if (config.access) {
    const auto& a = *config.access;
    if (a.ssh == SshMode::Disabled) return {};
    if (a.ssh == SshMode::KeyOnly && a.authorized_key && !trimmed(*a.authorized_key).empty())
      return {};
    if (a.ssh == SshMode::Password && a.password && scalars(trimmed(*a.password)) >= 12) return {};
  }
  return fail(
      "Fight mode needs an SSH key, a password of at least 12 characters, or SSH turned off — the "
      "image's default login must not stay on.");
}

// STAND-IN for check_card_capacity.
inline Status check_card_capacity(std::uint64_t image_size, std::uint64_t card_size,
                                  std::string_view card_label) {
  if (card_size == 0 || card_size >= image_size) return {};
  return fail(fmt::format("Card too small: the image needs {} but {} holds {} — use a larger card.",
                          human_size(image_size), card_label, human_size(card_size)));
}

// STAND-IN for flasher_temp_dir: a private folder (0700, ours) under XDG_RUNTIME_DIR or the
// temporary folder.
inline Result<std::filesystem::path> flasher_temp_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path root = runtime && *runtime == '/' ? std::filesystem::path(runtime)
                                                          : std::filesystem::temp_directory_path();
  auto dir = root / fmt::format("vexmora-flasher-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Failed to create temp dir: " + last_os_error());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("Failed to create temp dir: " + last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("Failed to create temp dir: " + os_error_text(EPERM));
  }
  return dir;
}

// STAND-IN for the engine's customize_image: the core with a null customisation.
inline RoadResult customize_image(CardDevice& device, const ProvisionConfig&) {
  if (auto done = customize_image_in_place(device, nullptr); !done) return fail(done.error());
  return std::optional<VexmoradOutcome>();
}

// STAND-IN for the engine's flash_to_device: the core with a null customisation.
inline RoadResult flash_to_device(CardDevice& device, ImageSource& image,
                                  const FlashOptions& options, const ProvisionConfig&,
                                  const EngineProgress& progress) {
  if (auto done = write_image_to_device(device, image, options, progress, nullptr); !done) {
    return fail(done.error());
  }
  return std::optional<VexmoradOutcome>();
}

}  // namespace vexmora::pending
