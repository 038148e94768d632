#include "vexmora/net/url_file_name.hpp"

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "vexmora/base/text.hpp"

namespace vexmora {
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
    const char c = text[i];
    if (!is_ascii_alpha(c) &&
        (i == 0 || !(is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
    scheme.push_back(ascii_lower(c));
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
  // A last segment of dots, written plain or percent-encoded, leaves the URL standard's path
  // ending in "/": older libcurl keeps "%2e%2e" as a name, newer resolves it.
  std::string folded = ascii_lowercase(segment);
  for (const char* dots : {".", "%2e", "..", ".%2e", "%2e.", "%2e%2e"})
    if (folded == dots) return kFallback;
  if (segment.empty()) return kFallback;
  return segment;
}

}  // namespace vexmora
