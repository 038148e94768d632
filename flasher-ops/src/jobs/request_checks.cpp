/*
 * Turns down flash requests that cannot work or must not run, with a message that names the
 * reason. The checks share no state and can be called in any order: paths and access settings are
 * judged from the request, while the capacity check needs an image size and a storage size
 * measured by the caller.
 */
#include "vexmora/flasher-ops/jobs/request_checks.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/platform/private_dir.hpp"

namespace vexmora {

Status check_disk_path(std::string_view path, const std::filesystem::path& sysfs_root) {
  if (!whole_disk_name(path, sysfs_root)) return fail(fmt::format("Invalid disk path: {}", path));
  return {};
}

Result<std::filesystem::path> check_image_path(std::string_view path) {
  std::error_code ec;
  // The path must exist, and links in it are followed, so the caller gets back the resolved path
  // that was tested rather than the one it passed in.
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return fail(fmt::format("Image path does not resolve: {}", os_error_text(ec.value())));
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Image path is not a file");
  }
  return canonical;
}

namespace {

// A key made of nothing but whitespace counts as absent.
bool key_given(const std::optional<std::string>& key) {
  return key && !trim_unicode_whitespace(*key).empty();
}

bool password_given(const std::optional<std::string>& password) {
  if (!password) return false;
  std::size_t chars = 0;
  // Length is counted in code points after trimming, so "né" counts as 2 although it takes 3
  // bytes: the last byte, 0xA9, is a continuation byte.
  for (unsigned char c : trim_unicode_whitespace(*password)) {
    if ((c & 0xC0) != 0x80) ++chars;  // every byte that starts a scalar value
  }
  return chars >= kFightModeMinPasswordChars;
}

}  // namespace

Status check_fight_mode_access(const ProvisionConfig& config) {
  if (!config.fight_mode) return {};
  // Without an access section the request falls through to the refusal, just as an SSH mode
  // without its key or password does.
  if (config.access) {
    const AccessConfig& access = *config.access;
    if (access.ssh == SshMode::Disabled) return {};
    if (access.ssh == SshMode::KeyOnly && key_given(access.authorized_key)) return {};
    if (access.ssh == SshMode::Password && password_given(access.password)) return {};
  }
  return fail(fmt::format(
      "Fight mode needs an SSH key, a password of at least {} characters, or SSH turned off — the "
      "image's default login must not stay on.",
      kFightModeMinPasswordChars));
}

Status check_card_capacity(std::uint64_t image_size, std::uint64_t card_size,
                           std::string_view card_label) {
  // A card size of 0 skips the comparison, and a card exactly as large as the image passes.
  if (card_size == 0 || card_size >= image_size) return {};
  return fail(fmt::format("Card too small: the image needs {} but {} holds {} — use a larger card.",
                          human_size(image_size), card_label, human_size(card_size)));
}

Result<std::filesystem::path> flasher_temp_dir() {
  auto dir = private_temp_dir();
  if (!dir) return fail(fmt::format("Failed to create temp dir: {}", dir.error()));
  return dir;
}

}  // namespace vexmora
