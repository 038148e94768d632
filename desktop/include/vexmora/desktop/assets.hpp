#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexmora::desktop {

// One compiled-in page file: its key below the page origin ("/index.html") and one complete
// Brotli stream of its bytes.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// What the framework asks for page files. Implementations are immutable and thread-safe.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's uncompressed bytes, or nothing when the key is unknown.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

// A table of Brotli-compressed entries sorted by key at build time. Every get decompresses anew;
// a stream that does not decompress counts as a missing file.
class BrotliAssetTable final : public AssetProvider {
 public:
  explicit BrotliAssetTable(std::span<const AssetEntry> sorted_entries)
      : entries_(sorted_entries) {}
  std::optional<std::string> get(std::string_view key) const override;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The whole stream decompressed, or nothing when it is not one valid Brotli stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

struct ServedAsset {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
};

// Answers a request path of the page origin: trailing "/" dropped, percent escapes decoded,
// leading "/" dropped, empty meaning "index.html", backslashes read as "/"; then the key, the key
// with ".html", the key with "/index.html" and finally "/index.html".
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path);

// The key a request path names before the fall-backs of serve_asset.
std::string asset_key_for_path(std::string_view request_path);

// File signatures first (except for ".svg"), then the key's extension.
std::string asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace vexmora::desktop
