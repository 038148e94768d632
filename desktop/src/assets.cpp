/*
 * Turns a request path into a served file: the path becomes an asset key, a few candidate keys are
 * tried against the provider, and the body found is given a content type. The provider implemented
 * here keeps its entries Brotli-compressed and unpacks one anew on each lookup, with no cache. A
 * missing asset and one that does not decompress look the same to the caller, an empty optional.
 */
#include "vexmora/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "vexmora/base/text.hpp"

namespace vexmora::desktop {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size() * 2);
  std::array<std::uint8_t, 4096> buffer;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    // The decoder moves next_in and avail_in forward itself, while the output buffer starts afresh
    // each round. All input is there from the start, so a request for more means a truncated
    // stream: the loop ends and the result is refused.
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream make it not one complete stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> BrotliAssetTable::get(std::string_view key) const {
  // The binary search relies on the entries being sorted by key in byte order; an entry out of
  // place may not be found.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decompress({it->data, it->size});
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> sniff(std::string_view b) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The length is given because a plain literal would end at its first zero byte and match
  // anything.
  if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts("wOFF") || starts("wOF2")) return "application/font-woff";
  if (starts("%PDF-")) return "application/pdf";
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  return std::nullopt;
}

}  // namespace

std::string asset_content_type(std::string_view key, std::string_view bytes) {
  std::string k = ascii_lowercase(key);
  // An SVG is text without a signature, so its name decides; for other files the leading bytes win
  // over the extension.
  if (!ends_with(k, ".svg")) {
    if (auto sniffed = sniff(bytes)) return *sniffed;
  }
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".ttf", "font/ttf"},
  };
  for (auto [ext, type] : kByExtension)
    if (ends_with(k, ext)) return std::string(type);
  return "application/octet-stream";
}

// "/" becomes "/index.html" and "/docs/a%20b/" becomes "/docs/a b". Only one trailing slash is
// removed, and that happens before decoding.
std::string asset_key_for_path(std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string key = "/" + std::string(rest.empty() ? std::string_view("index.html") : rest);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path) {
  std::string key = asset_key_for_path(request_path);
  // For "/about" the order is "/about", "/about.html", "/about/index.html", then "/index.html", so
  // an unknown path gets the start page. The type follows the candidate that matched, not the
  // requested path.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto body = assets.get(candidate)) {
      std::string type = asset_content_type(candidate, *body);
      return ServedAsset{std::move(candidate), std::move(*body), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace vexmora::desktop
