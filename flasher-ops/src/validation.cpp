#include "vexmora/flasher-ops/validation.hpp"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora/platform/private_dir.hpp"

namespace vexmora {

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  double scale = 1;
  std::uint64_t size = 1;
  while (unit + 1 < kUnits.size() && bytes / 1000 >= size) {
    size *= 1000;
    scale *= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / scale, kUnits[unit]);
}

Status check_disk_path(std::string_view path, const std::filesystem::path& sysfs_root) {
  if (!whole_disk_name(path, sysfs_root)) return fail(fmt::format("Invalid disk path: {}", path));
  return {};
}

Result<std::filesystem::path> check_image_path(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return fail(fmt::format("Image path does not resolve: {}", os_error_text(ec.value())));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Image path is not a file");
  }
  return canonical;
}

namespace {

bool key_given(const std::optional<std::string>& key) {
  return key && !trim_unicode_whitespace(*key).empty();
}

bool password_given(const std::optional<std::string>& password) {
  if (!password) return false;
  std::size_t chars = 0;
  for (unsigned char c : trim_unicode_whitespace(*password)) {
    if ((c & 0xC0) != 0x80) ++chars;  // every byte that starts a scalar value
  }
  return chars >= kFightModeMinPasswordChars;
}

}  // namespace

Status check_fight_mode_access(const ProvisionConfig& config) {
  if (!config.fight_mode) return {};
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
  if (card_size == 0 || card_size >= image_size) return {};
  return fail(fmt::format("Card too small: the image needs {} but {} holds {} — use a larger card.",
                          human_size(image_size), card_label, human_size(card_size)));
}

Result<std::filesystem::path> flasher_temp_dir() {
  auto dir = private_temp_dir();
  if (!dir) return fail(fmt::format("Failed to create temp dir: {}", dir.error()));
  return dir;
}

Result<std::string> parse_sha256_hex(std::string_view text) {
  std::string out(text);
  bool ok = out.size() == 64;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      ok = false;
    }
  }
  if (!ok) {
    return fail(fmt::format("Invalid SHA-256 (expected 64 hex chars, got {})", text.size()));
  }
  return out;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The URL's path as the URL standard's parser would give it, or none when the text is no
// absolute URL. Spaces and tabs around the text and line breaks inside it are dropped first, as
// that parser does.
std::optional<std::string> url_path(std::string_view url) {
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && is_c0_or_space(text[lead])) ++lead;
  text.erase(0, lead);

  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlTextDeleter> path(raw);
  return std::string(path.get());
}

}  // namespace

std::string url_file_name(std::string_view url) {
  static constexpr const char* kFallback = "image.img.xz";
  auto path = url_path(url);
  if (!path || path->empty() || path->front() != '/') return kFallback;
  std::string segment = path->substr(path->rfind('/') + 1);
  if (segment.empty()) return kFallback;
  return segment;
}

}  // namespace vexmora
