#include "vexmora/flasher-ops/jobs/request_checks.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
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

bool is_special_scheme(std::string_view scheme) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

// The scheme of an absolute URL (lower-cased), or none.
std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool alpha = std::isalpha(c) != 0;
    if (!alpha && (i == 0 || !(std::isdigit(c) || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

// The URL standard percent-encodes these in a path, with upper-case digits.
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The URL's path as the URL standard's parser gives it, or none when the text is no absolute
// URL. libcurl parses; the standard's departures from RFC 3986 that change a path are applied
// around it: spaces and controls around the text and line breaks and tabs inside it are dropped,
// special schemes take "\" for "/" and any number of slashes before the host, and the path is
// percent-encoded by the standard's set.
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

  auto scheme = url_scheme(text);
  if (!scheme) return std::nullopt;
  if (is_special_scheme(*scheme)) {
    std::string rest = text.substr(scheme->size() + 1);
    std::size_t end = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < end; ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
    if (*scheme != "file") {
      std::size_t slashes = rest.find_first_not_of('/');
      rest.erase(0, slashes == std::string::npos ? rest.size() : slashes);
      text = *scheme + "://" + rest;
    } else {
      text = *scheme + ":" + rest;
    }
  }

  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlTextDeleter> path(raw);
  return encode_path(path.get());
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
